// The program's window on X11 and its message box. Built only with
// ZOR_WITH_X11 (the target zor::window); the signals that stop a program,
// with or without a window, are the runtime's (platform/signals.h).
//
// Xlib is used from the thread that connected to the display only (the main
// thread); nothing here takes a lock. The owner of a MainWindow watches
// ConnectionFd() for reading in its loop and calls HandleEvents() when it is
// readable; HandleEvents() answering false means the window is gone (closed by
// the window manager, destroyed, or the display connection lost) and the
// program should end in its orderly way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zor/platform/fd.h"

struct _XDisplay;
struct _XGC;
union _XEvent;

namespace zor {

struct WindowSettings {
  std::string caption;
  std::string class_name;  // WM_CLASS, for window managers and scripts
  int left = 0;
  int top = 0;
  int client_width = 1;
  int client_height = 1;
  uint8_t red = 0;  // background colour
  uint8_t green = 0;
  uint8_t blue = 0;
};

class MainWindow {
 public:
  // Connects to the display named by $DISPLAY. Answers nullptr, with the
  // reason in *error, when there is none or it cannot be opened.
  static std::unique_ptr<MainWindow> Connect(std::string* error);

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  // Destroys the window (when it still exists) and closes the connection.
  ~MainWindow();

  // A small modal box with the text and an OK button, centred on the screen.
  // Returns when OK is pressed (click, Return, Space or Escape), the box is
  // closed, the display is lost, or interrupt_fd (when >= 0) becomes readable;
  // it leaves interrupt_fd's data unread. Closing the main window (when open)
  // also ends it; call HandleEvents afterwards to learn of that.
  void ShowMessage(const std::string& caption, const std::string& text, int interrupt_fd = -1);

  // Creates and shows the main window. No-op once it exists.
  void Open(const WindowSettings& settings);
  // The status text painted in the main window's client area (not a
  // control: nothing to click or select), wrapped at blanks to the window's
  // width. May be set before Open; repainted at once when the window is
  // open, and on every exposure.
  void SetStatusText(const std::string& text);
  const std::string& StatusText() const { return status_text_; }

  int ConnectionFd() const;
  // Handles every event received so far. Answers whether the window is still
  // open. Also call it once before the first wait: Xlib may already hold
  // events in its own queue that the descriptor no longer signals.
  bool HandleEvents();
  bool IsOpen() const { return window_ != 0 && !lost_; }
  bool ConnectionLost() const { return lost_; }
  // The X window id of the main window, 0 before Open or after it is gone.
  unsigned long WindowId() const { return window_; }

 private:
  explicit MainWindow(_XDisplay* display);
  unsigned long AllocColour(uint8_t red, uint8_t green, uint8_t blue);
  void SetTitle(unsigned long window, const std::string& caption);
  static void OnConnectionLost(_XDisplay* display, void* self);
  // Applies a close or destruction of the main window; answers whether the
  // event was one.
  bool HandleMainWindowEvent(const _XEvent& event);
  void DrawStatusText();

  _XDisplay* display_;
  unsigned long window_ = 0;
  unsigned long wm_protocols_ = 0;
  unsigned long wm_delete_window_ = 0;
  bool lost_ = false;
  std::string status_text_;
  _XGC* status_gc_ = nullptr;
  unsigned long status_font_ = 0;  // 0: the server's default font of the GC
  int status_ascent_ = 10;
  int status_line_height_ = 13;
  int status_char_width_ = 6;  // the "fixed" font's cell
  int status_width_ = 0;       // the client area's width
};

}  // namespace zor
