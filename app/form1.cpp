#include "zor/app/form1.h"

#include <cstdio>

#include "zor/app/lesson_pages.h"
#include "zor/http/mime_types.h"
#include "zor/platform/message_loop.h"
#include "zor/sockets/message_windows.h"

namespace zor {

namespace {

// Every Sender of these handlers is a per-connection copy of ZorHttpServer1.
TZorDataServer& AsDataServer(TZorConnection* Sender) {
  return *static_cast<TZorDataServer*>(Sender);
}

// The request path upper-cased in ASCII (letters a to z only) equals path.
bool PathIs(TZorDataServer& server, std::string_view path) {
  const std::string& name = server.Request().FileName;
  if (name.size() != path.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != path[i]) return false;
  }
  return true;
}

}  // namespace

TForm1::TForm1(TZorComponent* owner) : TZorComponent(owner) {
  SetName("Form1");

  ZorHttpServer1 = new TZorHttpServer(this);
  ZorHttpServer1->SetName("ZorHttpServer1");
  ZorHttpServer1->ServerPort = "8000";

  ZorDataProvider1 = new TZorDataProvider(this);
  ZorDataProvider1->SetName("ZorDataProvider1");
  ZorDataProvider1->SetServer(ZorHttpServer1);
  ZorDataProvider1->OnCheckRequest = ZorMethod<&TForm1::ZorDataProvider1CheckRequest>(this);
  ZorDataProvider1->OnDataReceived = ZorMethod<&TForm1::ZorDataProvider1DataReceived>(this);

  ZorDataProvider2 = new TZorDataProvider(this);
  ZorDataProvider2->SetName("ZorDataProvider2");
  ZorDataProvider2->SetServer(ZorHttpServer1);
  ZorDataProvider2->OnCheckRequest = ZorMethod<&TForm1::ZorDataProvider2CheckRequest>(this);
  ZorDataProvider2->OnDataReceived = ZorMethod<&TForm1::ZorDataProvider2DataReceived>(this);

  // The files of the folder "data" beside the program, after the pages.
  ZorDataProvider3 = new TZorFileProvider(this);
  ZorDataProvider3->SetName("ZorDataProvider3");
  ZorDataProvider3->SetServer(ZorHttpServer1);
  ZorDataProvider3->SetFolder(zor::DataFolder());

  ZorDataProvider4 = new TZorDataProvider(this);
  ZorDataProvider4->SetName("ZorDataProvider4");
  ZorDataProvider4->SetServer(ZorHttpServer1);
  ZorDataProvider4->OnCheckRequest = ZorMethod<&TForm1::ZorDataProvider4CheckRequest>(this);
  ZorDataProvider4->OnDataReceived = ZorMethod<&TForm1::ZorDataProvider4DataReceived>(this);
}

TForm1::~TForm1() {
  // Components go last-created first, which would take the providers away
  // while the server still listens; with multithreaded connections a request
  // could then be offered to a provider being destroyed. So the server stops
  // first.
  try {
    if (ZorHttpServer1->Listening()) ZorHttpServer1->StopListen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lesson4: stopping the server: %s\n", e.what());
  }
  delete ZorHttpServer1;
  ZorHttpServer1 = nullptr;
}

WindowSettings TForm1::Settings() {
  WindowSettings settings;
  settings.caption = "ZOR Server Lesson 4";
  settings.class_name = "lesson4";
  settings.left = 238;
  settings.top = 191;
  settings.client_width = 383;
  settings.client_height = 289;
  settings.red = settings.green = settings.blue = 240;  // button face
  return settings;
}

void TForm1::ApplyOptions(const LessonOptions& options) {
  ZorHttpServer1->ServerAddr = options.address;
  ZorHttpServer1->ServerPort = options.port;
  // A blocking server that is not multithreaded runs every socket event on
  // the main thread, each one a round trip from the socket's worker that
  // waits for it: the main thread then caps the whole server (some 30-70 k
  // requests/s, with three context switches a request). --blocking is the
  // all-core blocking mode, so its connections' events run on their own
  // virtual threads (bench/blocking/results.md).
  ZorHttpServer1->SetMultiThreaded(options.multithreaded || options.blocking);
  // Read when the first multithreaded socket takes a window, after this.
  MessageThreads = options.message_threads > 0 ? options.message_threads : DefaultMessageThreads();
  if (options.message_poll >= 0) MessageThreadPollMicros = options.message_poll;
  ZorHttpServer1->SetBlocking(options.blocking);
  ZorHttpServer1->MaxHeaderSize = options.max_header_size;
  ZorHttpServer1->MaxRequestSize = options.max_request_size;
  if (!options.data.empty()) ZorDataProvider3->SetFolder(options.data);
  ZorHttpServer1->MaxBodySize = options.max_body_size;
  if (options.multithreaded || options.blocking)
    ZorHttpServer1->OnListenError() = ZorErrorMethod<&TForm1::ZorHttpServer1ListenError>(this);
  ZorHttpServer1->OnListenStart() = ZorMethod<&TForm1::ZorHttpServer1ListenStart>(this);
  ZorHttpServer1->OnRequestNotAccepted() = ZorMethod<&TForm1::ZorHttpServer1RequestNotAccepted>(this);
  ZorHttpServer1->OnInvalidRequest() = ZorMethod<&TForm1::ZorHttpServer1InvalidRequest>(this);

  ZorHttpServer1->SetRequestTimeouts(options.head_timeout, options.keep_alive_timeout);
}

void TForm1::ZorHttpServer1ListenStart(TZorConnection* Sender) {
  std::string address = Sender->ServerAddr.str().empty() ? "0.0.0.0" : Sender->ServerAddr.str();
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  std::string line = "listening on http://" + address + ":" + Sender->ServerPort.str() + "/";
  MessageLoop* main_loop = MessageLoop::Main();
  if (!ShowStatus || main_loop == nullptr) return;
  main_loop->PostTask([show = ShowStatus, line = std::move(line)] { show(line); });
}

void TForm1::ZorHttpServer1RequestNotAccepted(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  // Every data-received event of a request nobody takes comes here: the
  // answer goes out once, with the end of the request, like the pages'.
  if (!server.Request().Complete || server.Response().HeaderSent) return;
  TZorServerResponse& response = server.Response();
  response.StatusCode = 404;
  response.StatusText = "Not Found";
  response.SetHeaderUpper("CONTENT-TYPE", kHtmlUtf8);
  server.Write(NotFoundPage(server.Request().FileName));
}

void TForm1::ZorHttpServer1InvalidRequest(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  TZorServerResponse& response = server.Response();
  // A refusal in the middle of a response already under way can only close.
  if (response.HeaderSent) return;
  // The reader names the status a refusal calls for; 200 means it named none.
  if (response.StatusCode == 200 || response.StatusCode < 100 || response.StatusCode > 599) {
    response.StatusCode = 400;
    response.StatusText = "Bad Request";
  }
  // The server closes the connection after the answer: the head says so.
  server.Request().Close = true;
  response.SetHeaderUpper("CONTENT-TYPE", kHtmlUtf8);
  server.Write(ErrorPage(response.StatusCode, response.StatusText));
}

void TForm1::ZorHttpServer1ListenError(TZorConnection*, const std::exception& E) {
  MessageLoop* main_loop = MessageLoop::Main();
  if (!ShowError || main_loop == nullptr) return;
  main_loop->PostTask([show = ShowError, message = std::string(E.what())] { show(message); });
}

void TForm1::FormCreate(TZorComponent*) { ZorHttpServer1->Listen(false); }

void TForm1::ZorDataProvider1CheckRequest(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  if (PathIs(server, "/TIME")) server.Accept();
}

void TForm1::ZorDataProvider1DataReceived(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  if (!server.Request().Complete) return;
  server.Response().SetHeaderUpper("CONTENT-TYPE", "text/plain");
  server.Write(CurrentTimeText());
}

void TForm1::ZorDataProvider2CheckRequest(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  if (PathIs(server, "/SQUARE")) server.Accept();
}

void TForm1::ZorDataProvider2DataReceived(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  if (!server.Request().Complete) return;
  // The page is built in one buffer kept by the thread and written once: its
  // pieces, written one by one, cost a string and a buffer append each.
  thread_local std::string page;
  page.clear();
  server.Response().SetHeaderUpper("CONTENT-TYPE", "text/html");
  AppendSquarePage(page, server.Request().Query().Value("cnt"));
  server.Write(page);
}

void TForm1::ZorDataProvider4CheckRequest(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  if (PathIs(server, "/HELLO")) server.Accept();
}

void TForm1::ZorDataProvider4DataReceived(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  // The page is built on every data-received event of the request, and
  // written only with the one that completes it.
  const std::string page = HelloPage();
  if (!server.Request().Complete) return;
  server.Response().SetHeaderUpper("CONTENT-TYPE", kHelloContentType);
  server.Write(page);
}

}  // namespace zor
