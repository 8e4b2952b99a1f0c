// The window of a program built without X11 (ZOR_WITH_X11=OFF): there is
// never a display to connect to, so the program runs as it does without one.
// Linked into lesson4 in place of the window target; nothing here is reached
// after Connect, which never answers a window.
#include "zor/platform/window.h"

namespace zor {

std::unique_ptr<MainWindow> MainWindow::Connect(std::string* error) {
  if (error != nullptr) *error = "no window in this build (built without X11)";
  return nullptr;
}

MainWindow::~MainWindow() = default;
void MainWindow::ShowMessage(const std::string&, const std::string&, int) {}
void MainWindow::Open(const WindowSettings&) {}
void MainWindow::SetStatusText(const std::string& text) { status_text_ = text; }
int MainWindow::ConnectionFd() const { return -1; }
bool MainWindow::HandleEvents() { return false; }

}  // namespace zor
