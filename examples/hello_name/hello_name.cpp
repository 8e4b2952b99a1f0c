// hello_name [--port N]: GET /hello/NAME answers "Hello, NAME!"; anything else 404.
#include <zor/http/http_server.h>
#include <zor/runtime/runtime.h>

// Every handler's sender is the connection's own copy of the server.
static auto& Http(zor::TZorConnection* s) { return *static_cast<zor::TZorHttpServer*>(s); }

int main(int argc, char** argv) {
  // [guide:runtime]
  zor::Runtime runtime;  // first, before any thread: signals, modules, main loop
  zor::TZorHttpServer server;
  server.ServerPort = argc == 3 && argv[1] == std::string("--port") ? argv[2] : "8080";
  server.FixupRequest().DecodeFileName = true;  // %XX in the path are decoded
  server.SetRequestTimeouts(zor::kHeadTimeoutS, zor::kKeepAliveTimeoutS);
  server.OnRequestNotAccepted() = [](zor::TZorConnection* sender) {
    if (!Http(sender).Request().Complete || Http(sender).Response().HeaderSent) return;
    Http(sender).Response().StatusCode = 404;
    Http(sender).Response().StatusText = "Not Found";
    Http(sender).Write("Not Found\n");
  };
  zor::TZorDataProvider hello;
  hello.SetServer(&server);
  hello.OnCheckRequest = [](zor::TZorConnection* sender) {
    const std::string& path = Http(sender).Request().FileName;
    if (Http(sender).Request().Method() == "GET" && path.starts_with("/hello/") && path.size() > 7)
      Http(sender).Accept();
  };
  // Runs for each piece of the request on the connection's thread; answers once it is whole.
  hello.OnDataReceived = [](zor::TZorConnection* sender) {
    if (!Http(sender).Request().Complete) return;
    Http(sender).Response().SetHeaderUpper("CONTENT-TYPE", "text/plain; charset=utf-8");
    Http(sender).Write("Hello, " + Http(sender).Request().FileName.substr(7) + "!");
  };
  runtime.Serve(server);
  server.Listen();
  return runtime.Run();  // until SIGINT/SIGTERM; every connection is closed on return
  // [/guide:runtime]
}
