// Reaches the top layer and, through it, every one below: a server component
// with its settings, and the framework's content-type table.
#include <zor/http/http_server.h>
#include <zor/http/mime_types.h>

#include <cstdio>
#include <string>

int main() {
  zor::TZorHttpServer server;
  server.MaxHeaderSize = 8192;
  server.SetBlocking(true);
  const std::string type(zor::ContentTypeOf("index.html"));
  std::printf("consumer: %s %s\n", server.Blocking() ? "blocking" : "async", type.c_str());
  return type == "text/html; charset=utf-8" && server.Blocking() ? 0 : 1;
}
