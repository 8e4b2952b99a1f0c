// HTTPS for the lesson program: a second HTTP server beside the form's, on
// --tls-port, with the TLS plug-in, serving the same pages and files through
// the form's own providers and handlers, in the same mode, with the same
// limits and time-outs (a handshake that stalls is ended by the head
// time-out). SIGHUP (the runtime's hang-up handler) reads the certificate
// files again: new connections get the new pair, open ones keep theirs, a
// failed reload keeps the old pair and says why on stderr.
//
// Ownership: made by main, which frees it before the form. The HTTPS server
// and the plug-in are its own; the providers are the form's.
//
// Threads: everything on the main thread.
#pragma once

#include <memory>
#include <string>

#include "zor/app/form1.h"
#include "zor/app/options.h"
#include "zor/http/http_server.h"
#include "zor/runtime/runtime.h"
#include "zor/sockets/crypt_plugin.h"

namespace zor {

class TlsListener {
 public:
  // No certificate in options: nullptr and no error. Otherwise the listener
  // with its pair loaded, or nullptr and *error the one line that names the
  // file and the reason.
  static std::unique_ptr<TlsListener> Make(const LessonOptions& options, std::string* error);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Makes the HTTPS server from the form's server, once the form has its
  // options and its ShowStatus and ShowError. From then on the status line
  // names both URLs.
  void Attach(TForm1& form);
  // Gives the HTTPS server to the runtime (whose Run stops it with the
  // form's), listens (a failure goes to the form's ShowError) and takes
  // SIGHUP for a reload.
  void Listen(Runtime& runtime);
  // After Run: frees the HTTPS server, which Run has stopped. Before the
  // form goes.
  void Stop();

  TZorHttpServer* Server() const { return server_.get(); }

 private:
  TlsListener() = default;
  void ListenStart(TZorConnection* Sender);
  std::string StatusLine() const;
  void Reload();

  LessonOptions options_;
  std::unique_ptr<TZorCryptPlugin> plugin_;
  std::unique_ptr<TZorHttpServer> server_;
  TForm1* form_ = nullptr;
  std::function<void(const std::string&)> show_status_;
  std::function<void(const std::string&)> show_error_;
  // The two halves of the status line (main thread).
  std::string http_line_;
  std::string https_url_;
  Runtime* runtime_ = nullptr;
};

}  // namespace zor
