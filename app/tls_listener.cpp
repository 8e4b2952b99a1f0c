/*
 * Brings up HTTPS in an order the members rely on: Make starts the plug-in, Attach copies the
 * form's server and wraps its ShowStatus, Listen hands the copy to the runtime, and Stop takes it
 * back. Listen and Stop return at once while there is no server. The two halves of the status line
 * arrive separately, through the wrapped ShowStatus and through ListenStart, and each arrival
 * shows the line afresh.
 */
#include "zor/app/tls_listener.h"

#include <cstdio>
#include <exception>

#include "zor/conn/connection.h"
#include "zor/platform/message_loop.h"
#if ZOR_WITH_TLS
#include "zor/tls/tls_memory.h"
#include "zor/tls/tls_plugin.h"
#endif

namespace zor {

namespace {

constexpr const char* kProgram = "lesson4";

// An address with a colon is an IPv6 literal and gets brackets, so that its colons stay apart from
// the one before the port: "::1" becomes "[::1]".
std::string UrlAddress(const std::string& address) {
  std::string text = address.empty() ? "0.0.0.0" : address;
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return text;
}

}  // namespace

std::unique_ptr<TlsListener> TlsListener::Make(const LessonOptions& options, std::string* error) {
  error->clear();
  if (options.tls_cert.empty()) return nullptr;
#if ZOR_WITH_TLS
  // Before OpenSSL's first allocation, which the plug-in's start makes.
  UseTlsThreadCache();
  auto plugin = std::make_unique<TZorTlsPlugin>();
  plugin->SetName("ZorTlsPlugin1");
  plugin->Certificates = {{options.tls_cert, options.tls_key}};
  *error = plugin->Start();
  if (!error->empty()) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TlsListener> made(new TlsListener());
  made->options_ = options;
  made->plugin_ = std::move(plugin);
  return made;
#else
  *error = "this lesson4 was built without TLS (--tls-cert needs OpenSSL 3 at build time)";
  return nullptr;
#endif
}

TlsListener::~TlsListener() { Stop(); }

void TlsListener::Attach(TForm1& form) {
  form_ = &form;
  TZorHttpServer* http = form.ZorHttpServer1;
  server_ = std::make_unique<TZorHttpServer>();
  server_->SetName("ZorHttpsServer1");
  // The listener's own copy of the form's server: addresses, mode, limits,
  // time-outs, events, and the form's provider chain itself.
  server_->CopyFrom(*http);
  // These settings come after CopyFrom, so the form's own values cannot replace them.
  server_->ServerPort = options_.tls_port;
  server_->SetBlocking(options_.blocking);
  server_->OnListenError() = http->OnListenError();
  server_->OnListenStart() = ZorMethod<&TlsListener::ListenStart>(this);
  server_->SetCryptPlugin(plugin_.get());

  // Saved before ShowStatus is replaced below; otherwise the wrapper would call itself.
  show_error_ = form.ShowError;
  show_status_ = form.ShowStatus;
  // The form's own line ("listening on http://...") becomes the first half.
  form.ShowStatus = [this](const std::string& line) {
    http_line_ = line;
    if (show_status_) show_status_(StatusLine());
  };
}

void TlsListener::Listen(Runtime& runtime) {
  if (!server_) return;
  runtime_ = &runtime;
  runtime.Serve(*server_);
  runtime.OnHangup([this] { Reload(); });
  try {
    server_->Listen(false);
  } catch (const std::exception& e) {
    if (show_error_) show_error_(e.what());
  }
}

void TlsListener::Stop() {
  if (!server_) return;
  // The hang-up handler captures this, and the runtime was given the server by reference, so both
  // ties are cut before the server is freed.
  if (runtime_ != nullptr) {
    runtime_->OnHangup(nullptr);
    runtime_->Forget(*server_);
  }
  // The destructor calls Stop, and an exception leaving a destructor would end the program.
  try {
    if (server_->Listening()) server_->StopListen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: stopping the server: %s\n", kProgram, e.what());
  }
  server_.reset();
}

void TlsListener::ListenStart(TZorConnection* Sender) {
  std::string url =
      "https://" + UrlAddress(Sender->ServerAddr.str()) + ":" + Sender->ServerPort.str() + "/";
  MessageLoop* main_loop = MessageLoop::Main();
  if (main_loop == nullptr) return;
  // The task carries a finished string, so it does not need Sender when it runs later.
  main_loop->PostTask([this, url = std::move(url)] {
    https_url_ = url;
    if (show_status_) show_status_(StatusLine());
  });
}

std::string TlsListener::StatusLine() const {
  if (https_url_.empty()) return http_line_;
  if (http_line_.empty()) return "listening on " + https_url_;
  return http_line_ + " and " + https_url_;
}

void TlsListener::Reload() {
#if ZOR_WITH_TLS
  // The cast holds because Make stores nothing but a TZorTlsPlugin in plugin_.
  const std::string error = static_cast<TZorTlsPlugin*>(plugin_.get())->Reload();
  if (error.empty())
    std::fprintf(stderr, "%s: TLS certificate files read again\n", kProgram);
  else
    std::fprintf(stderr, "%s: %s; the previous certificate stays in use\n", kProgram,
                 error.c_str());
#endif
}

}  // namespace zor
