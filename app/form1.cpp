#include "zor/app/form1.h"

#include <cstdio>

#include "zor/app/data_folder.h"
#include "zor/app/lesson_pages.h"
#include "zor/conn/timeouts.h"
#include "zor/http/mime_types.h"
#include "zor/platform/clock.h"
#include "zor/platform/message_loop.h"
#include "zor/sockets/message_windows.h"

namespace zor {

namespace {

constexpr int32_t kFileProviderCheckOrder = 900;
constexpr uint64_t kStopWaitMs = 10000;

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

TForm1::TForm1(TZorComponent* owner) : TZorComponent(owner), data_folder_(zor::DataFolder()) {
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

  ZorDataProvider3 = new TZorDataProvider(this);
  ZorDataProvider3->SetName("ZorDataProvider3");
  ZorDataProvider3->SetServer(ZorHttpServer1);
  ZorDataProvider3->SetCheckOrder(kFileProviderCheckOrder);
  ZorDataProvider3->OnCheckRequest = ZorMethod<&TForm1::ZorDataProvider3CheckRequest>(this);
  ZorDataProvider3->OnDataReceived = ZorMethod<&TForm1::ZorDataProvider3DataReceived>(this);
  ZorDataProvider3->OnDataSent = ZorMethod<&TForm1::ZorDataProvider3DataReceived>(this);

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
  // first, and it closes its connections while its listener is still whole:
  // a connection closed only by the listener's destruction can be left with
  // a socket whose later events reach the freed listener.
  try {
    if (ZorHttpServer1->Listening()) ZorHttpServer1->StopListen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lesson4: stopping the server: %s\n", e.what());
  }
  const uint64_t deadline = GetTickCount64() + kStopWaitMs;
  MessageLoop* loop = MessageLoop::Current();
  while ((TZorConnection::ServerConnectionCount() > 0 || RegisteredSocketCount() > 0 ||
          ZorHttpServer1->Listening()) &&
         GetTickCount64() < deadline) {
    if (loop != nullptr)
      loop->RunOnce(10);
    else
      Sleep(10);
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
  ZorHttpServer1->SetMultiThreaded(options.multithreaded);
  ZorHttpServer1->SetBlocking(options.blocking);
  ZorHttpServer1->MaxHeaderSize = options.max_header_size;
  ZorHttpServer1->MaxRequestSize = options.max_request_size;
  if (!options.data.empty()) data_folder_ = options.data;
  ZorHttpServer1->MaxBodySize = options.max_body_size;
  if (options.multithreaded || options.blocking)
    ZorHttpServer1->OnListenError = ZorErrorMethod<&TForm1::ZorHttpServer1ListenError>(this);
  ZorHttpServer1->OnListenStart = ZorMethod<&TForm1::ZorHttpServer1ListenStart>(this);
  ZorHttpServer1->OnRequestNotAccepted = ZorMethod<&TForm1::ZorHttpServer1RequestNotAccepted>(this);
  ZorHttpServer1->OnInvalidRequest = ZorMethod<&TForm1::ZorHttpServer1InvalidRequest>(this);

  head_timeout_ = options.head_timeout;
  keep_alive_timeout_ = options.keep_alive_timeout;
  if (head_timeout_ > 0 || keep_alive_timeout_ > 0) {
    // The first head runs against the interval armed at the connect: its
    // bytes leave the countdown alone. Everything else only restarts the
    // countdown of the interval armed last; the handlers below arm the
    // phases' intervals.
    TZorTimeout& timeout = ZorHttpServer1->Timeout();
    timeout.AfterConnecting = head_timeout_;
    timeout.AfterConnect = head_timeout_;
    timeout.AfterDataIn = kTimeoutUnchanged;
    // Bytes going out are what keeps a response alive; the handlers' own
    // reads and writes and the end of a send add nothing to that, and each
    // restart costs a trip to the timer service.
    timeout.AfterDataOut = 0;
    timeout.AfterDataReceived = kTimeoutUnchanged;
    timeout.AfterDataSend = kTimeoutUnchanged;
    timeout.AfterDataSent = kTimeoutUnchanged;
    ZorHttpServer1->OnDataIn = ZorMethod<&TForm1::ZorHttpServer1DataIn>(this);
    ZorHttpServer1->OnRequestAccepted = ZorMethod<&TForm1::ZorHttpServer1RequestAccepted>(this);
    ZorHttpServer1->OnResponseDone = ZorMethod<&TForm1::ZorHttpServer1ResponseDone>(this);
  }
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
  ZorHttpServer1RequestAccepted(Sender);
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

void TForm1::ZorHttpServer1DataIn(TZorConnection* Sender) {
  // Bytes of a head (the first one may have armed the head time-out) leave
  // the countdown alone from now on, until the head is complete.
  const TZorServerRequest& request = AsDataServer(Sender).Request();
  TZorTimeout& timeout = Sender->Timeout();
  if ((!request.Active || request.Started) && timeout.AfterDataIn != kTimeoutUnchanged)
    timeout.AfterDataIn = kTimeoutUnchanged;
}

void TForm1::ZorHttpServer1RequestAccepted(TZorConnection* Sender) {
  // The head is in: body bytes restart the countdown, so a body is cut only
  // when it stops moving.
  if (head_timeout_ > 0 || keep_alive_timeout_ > 0) Sender->Timeout().AfterDataIn = 0;
}

void TForm1::ZorHttpServer1ResponseDone(TZorConnection* Sender) {
  // Idle until the next request, which gets a new head time-out with its
  // first byte.
  TZorTimeout& timeout = Sender->Timeout();
  timeout.Restart(keep_alive_timeout_ > 0 ? keep_alive_timeout_ : -1);
  timeout.AfterDataIn = head_timeout_ > 0 ? head_timeout_ : -1;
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

namespace {

// The open file of a response being served, as a named object of its request,
// with what every piece needs of the request: its path and announced size
// (both fixed when the request was accepted) and the server as the HTTP
// server it is.
struct OpenFile : TZorInfoObject {
  FileCursor cursor;
  std::string path;
  int64_t content_length = 0;
  TZorHttpServer* http = nullptr;
};

}  // namespace

void TForm1::ZorDataProvider3CheckRequest(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  std::string path = MapToDataFolder(server.Request().FileName, data_folder_);
  if (path.empty()) return;
  // One open tells whether the file can be read and its size; it stays open
  // for the first piece, which comes in this same dispatch and looks at the
  // path again like every later one.
  FileCursor cursor;
  const int64_t size = cursor.Open(path);
  if (size < 0) return;
  server.Accept();
  TZorInfo& info = server.Request().Info();
  info.SetText("fname", path);
  server.Response().SetHeaderUpper("CONTENT-TYPE", ContentTypeOf(path));
  server.Response().SetContentLength(size);
  if (size > 0) {  // an empty file's head completes the response: no piece follows
    auto made = std::make_unique<OpenFile>();
    made->cursor = std::move(cursor);
    made->path = std::move(path);
    made->content_length = server.Response().ContentLength();
    made->http = dynamic_cast<TZorHttpServer*>(&server);
    info.SetObj("fcursor", std::move(made));
  }
  server.WriteHeader(true);
}

void TForm1::ZorDataProvider3DataReceived(TZorConnection* Sender) {
  TZorDataServer& server = AsDataServer(Sender);
  if (!server.Request().Complete) return;
  TZorServerResponse& response = server.Response();
  // The file stays open with the request between its pieces; the request's
  // Info owns it, so it is closed with the request.
  TZorInfo& info = server.Request().Info();
  auto* open_file = static_cast<OpenFile*>(info.Obj("fcursor"));
  if (open_file == nullptr) {
    auto made = std::make_unique<OpenFile>();
    open_file = made.get();
    open_file->path = info.Text("fname");
    open_file->content_length = response.ContentLength();
    open_file->http = dynamic_cast<TZorHttpServer*>(&server);
    info.SetObj("fcursor", std::move(made));
  }
  // Where the connection's socket sends from files, the piece is handed on
  // as a span of the open file: its bytes never pass through here.
  TZorHttpServer* http = open_file->http;
  if (http != nullptr && http->WritesFiles()) {
    FileSpan span = NextFileSpan(open_file->path, open_file->content_length, response.ContentOut,
                                 open_file->cursor);
    if (span.action == FilePiece::kDisconnect)
      server.Disconnect();
    else if (span.action == FilePiece::kWrite)
      http->WriteFile(span.file, span.offset, span.length);
    return;
  }
  FilePiece piece = NextFilePiece(open_file->path, open_file->content_length, response.ContentOut,
                                  &open_file->cursor);
  if (piece.action == FilePiece::kDisconnect)
    server.Disconnect();
  else if (piece.action == FilePiece::kWrite)
    server.WriteEx(piece.bytes);
  open_file->cursor.Recycle(std::move(piece.bytes));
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
