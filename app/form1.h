// The lesson program's main window: the HTTP server component with its four
// data providers and their handlers.
//
// The form owns its components. It is built, given its settings, created
// (FormCreate) and destroyed on the main thread. The handlers run on the
// thread of the connection whose event they serve: the main thread, or the
// connection's virtual thread when the server is multithreaded; they keep no
// state of their own outside the request and response records.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "zor/app/options.h"
#include "zor/datasrv/data_server.h"
#include "zor/http/file_provider.h"
#include "zor/http/http_server.h"
#include "zor/platform/component.h"
#include "zor/platform/window.h"

namespace zor {

class TForm1 : public TZorComponent {
  ZOR_COMPONENT(TForm1)

 public:
  // Creates and links the components with their stored settings.
  explicit TForm1(TZorComponent* owner = nullptr);
  // Stops a server still listening first, so that no new request is offered
  // to a provider while the providers go. The program's runtime (Serve)
  // has normally stopped it, and waited for its connections, before.
  ~TForm1() override;

  // The window's own settings: caption, place, client size, colour.
  static WindowSettings Settings();

  // Settings beyond the lesson's: address, port, modes, limits, the data
  // folder (options.data, when set, must be an absolute folder path) and the
  // server's request time-outs (on by default, see LessonOptions).
  void ApplyOptions(const LessonOptions& options);

  // The creation event: starts listening. Raises what Listen raises.
  void FormCreate(TZorComponent* Sender);

  // Shows a failure to the user (main thread). With --multithreaded or
  // --blocking the listener opens its port on a thread of its own, after
  // Listen has returned, so a failure there cannot leave FormCreate; it is
  // handed to this on the main thread instead.
  std::function<void(const std::string& message)> ShowError;
  void ZorHttpServer1ListenError(TZorConnection* Sender, const std::exception& E);
  // Tells the user where the server listens (main thread): the line
  // "listening on http://ADDR:PORT/", posted from whichever thread opened
  // the port.
  std::function<void(const std::string& line)> ShowStatus;
  void ZorHttpServer1ListenStart(TZorConnection* Sender);

  // Answers a request that no provider takes with 404 and keeps the
  // connection; an invalid request gets the status the reader chose (400
  // when it chose none), and the server closes the connection after it.
  void ZorHttpServer1RequestNotAccepted(TZorConnection* Sender);
  void ZorHttpServer1InvalidRequest(TZorConnection* Sender);

  // The folder served by ZorDataProvider3.
  const std::string& DataFolder() const { return ZorDataProvider3->Folder(); }

  TZorHttpServer* ZorHttpServer1;
  TZorDataProvider* ZorDataProvider1;  // /TIME
  TZorDataProvider* ZorDataProvider2;  // /SQUARE
  TZorFileProvider* ZorDataProvider3;  // files of the data folder
  TZorDataProvider* ZorDataProvider4;  // /HELLO

  void ZorDataProvider1CheckRequest(TZorConnection* Sender);
  void ZorDataProvider1DataReceived(TZorConnection* Sender);
  void ZorDataProvider2CheckRequest(TZorConnection* Sender);
  void ZorDataProvider2DataReceived(TZorConnection* Sender);
  void ZorDataProvider4CheckRequest(TZorConnection* Sender);
  void ZorDataProvider4DataReceived(TZorConnection* Sender);
};

}  // namespace zor
