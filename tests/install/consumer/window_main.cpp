// The window target with the framework: without a display there is no
// window, and the reason says why.
#include <zor/platform/window.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  ::unsetenv("DISPLAY");
  std::string why;
  const auto window = zor::MainWindow::Connect(&why);
  std::printf("window_consumer: %s\n", why.c_str());
  return window == nullptr && !why.empty() ? 0 : 1;
}
