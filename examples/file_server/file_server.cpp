// file_server --root DIR [--port N] [--multithreaded]: the files of DIR over
// HTTP, by the framework's file provider alone; 404 for everything else.
#include <limits.h>
#include <stdlib.h>
#include <zor/http/file_provider.h>
#include <zor/http/http_server.h>
#include <zor/runtime/runtime.h>

#include <atomic>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string root, port = "8080";
  bool multithreaded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (arg == "--multithreaded") {
      multithreaded = true;
    } else {
      std::fprintf(stderr, "usage: file_server --root DIR [--port N] [--multithreaded]\n");
      return 2;
    }
  }
  // The provider compares request paths with the folder's absolute path.
  char resolved[PATH_MAX];
  if (root.empty() || ::realpath(root.c_str(), resolved) == nullptr) {
    std::fprintf(stderr, "file_server: --root \"%s\" is not a folder\n", root.c_str());
    return 2;
  }

  // [guide:file-provider]
  zor::Runtime runtime;
  zor::TZorHttpServer server;
  server.ServerPort = port;
  server.SetMultiThreaded(multithreaded);       // connections on the worker pool's threads
  server.FixupRequest().DecodeFileName = true;  // "/a%20b.txt" names "a b.txt"
  server.SetRequestTimeouts(zor::kHeadTimeoutS, zor::kKeepAliveTimeoutS);
  zor::TZorFileProvider files;  // takes what maps to a readable file in its folder
  files.SetFolder(resolved);
  files.SetServer(&server);
  server.OnRequestNotAccepted() = [](zor::TZorConnection* sender) {
    auto& http = *static_cast<zor::TZorHttpServer*>(sender);
    if (!http.Request().Complete || http.Response().HeaderSent) return;
    http.Response().StatusCode = 404;
    http.Response().StatusText = "Not Found";
    http.Response().SetHeaderUpper("CONTENT-TYPE", "text/plain; charset=utf-8");
    http.Write("Not Found\n");
  };
  // [/guide:file-provider]
  // A listener that cannot open (the port in use, say) reports here in every
  // mode; multithreaded, it opens on its own thread, after Listen returned.
  std::atomic<bool> listen_failed{false};
  server.OnListenError() = [&](zor::TZorConnection*, const std::exception& e) {
    std::fprintf(stderr, "file_server: %s\n", e.what());
    listen_failed = true;
    runtime.Stop();
  };
  runtime.Serve(server);
  server.Listen();
  const int code = runtime.Run();
  return listen_failed ? 1 : code;
}
