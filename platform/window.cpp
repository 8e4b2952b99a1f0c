/*
 * Shows a program's main window with a wrapped status text, and modal message boxes, straight
 * through Xlib. Connect opens the display and installs the error handlers, Open creates the
 * window, and HandleEvents drains the event queue whenever the main loop calls it. ShowMessage
 * runs a loop of its own but passes its events to HandleMainWindowEvent too, so the main window
 * still repaints and closes behind a box. Two members steer everything: window_ is 0 while no
 * window exists, and lost_ turns true when the connection breaks, after which the methods stop
 * their work with the server.
 */
#include "zor/platform/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zor {

namespace {

constexpr int kMargin = 16;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kMinBoxWidth = 200;

// Xlib's default handlers end the process: a protocol error (for example a
// BadWindow for a window someone else destroyed a moment ago) must not, and a
// lost connection must end the program through the main loop instead.
int IgnoreProtocolError(Display*, XErrorEvent*) { return 0; }
// When this returns, Xlib goes on to the exit handler that Connect sets for the display,
// OnConnectionLost, which returns as well and so keeps the process alive.
int QuietIoError(Display*) { return 0; }

// False has the server create the atom when it does not exist yet.
Atom Intern(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Cuts at each line feed and drops one carriage return before it: "a\r\nb\n" gives "a", "b" and an
// empty line. Empty text gives one empty line, so the result is never empty.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::unique_ptr<MainWindow> MainWindow::Connect(std::string* error) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    if (error != nullptr) *error = "no display (DISPLAY is not set)";
    return nullptr;
  }
  XSetErrorHandler(&IgnoreProtocolError);
  XSetIOErrorHandler(&QuietIoError);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    if (error != nullptr) *error = std::string("cannot open display \"") + name + "\"";
    return nullptr;
  }
  std::unique_ptr<MainWindow> window(new MainWindow(display));
  // The handler keeps the bare address of the window object. Handing the unique_ptr on to the
  // caller does not move the object, so the address holds until the destructor closes the display.
  XSetIOErrorExitHandler(display, &MainWindow::OnConnectionLost, window.get());
  return window;
}

MainWindow::MainWindow(_XDisplay* display) : display_(display) {
  wm_protocols_ = Intern(display_, "WM_PROTOCOLS");
  wm_delete_window_ = Intern(display_, "WM_DELETE_WINDOW");
}

MainWindow::~MainWindow() {
  // After a lost connection the GC's client-side structure is still to
  // free; Xlib sends nothing more for it.
  if (status_gc_ != nullptr) XFreeGC(display_, status_gc_);
  // Font and window are held here as bare server ids, so without a connection there is nothing of
  // them to free.
  if (!lost_) {
    if (status_font_ != 0) XUnloadFont(display_, status_font_);
    if (window_ != 0) XDestroyWindow(display_, window_);
  }
  // After a lost connection Xlib sends nothing more; closing still frees the
  // display structure.
  XCloseDisplay(display_);
}

// Runs inside whichever Xlib call finds the connection broken, so lost_ can change in the middle
// of a loop and is tested again after such calls.
void MainWindow::OnConnectionLost(_XDisplay*, void* self) {
  // Returning (instead of exiting) leaves the display marked dead; every later
  // Xlib call on it returns at once.
  static_cast<MainWindow*>(self)->lost_ = true;
}

// Xlib may already have read events from this descriptor into its own queue, and poll does not see
// those. Drain the queue with HandleEvents before waiting on it.
int MainWindow::ConnectionFd() const { return ConnectionNumber(display_); }

unsigned long MainWindow::AllocColour(uint8_t red, uint8_t green, uint8_t blue) {
  const int screen = DefaultScreen(display_);
  XColor colour{};
  // Widens 8 bits to the 16 that X uses, over the full range: 255 * 257 = 65535, and 240 * 257 =
  // 61680.
  colour.red = static_cast<unsigned short>(red * 257);
  colour.green = static_cast<unsigned short>(green * 257);
  colour.blue = static_cast<unsigned short>(blue * 257);
  colour.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(display_, DefaultColormap(display_, screen), &colour) != 0) return colour.pixel;
  return WhitePixel(display_, screen);
}

// Sets the title twice: the classic WM_NAME through XStoreName, and _NET_WM_NAME, which carries
// the caption as UTF-8 for window managers that know it.
void MainWindow::SetTitle(unsigned long window, const std::string& caption) {
  XStoreName(display_, window, caption.c_str());
  XChangeProperty(display_, window, Intern(display_, "_NET_WM_NAME"),
                  Intern(display_, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(caption.data()),
                  static_cast<int>(caption.size()));
}

void MainWindow::Open(const WindowSettings& settings) {
  // Without this test a second call would overwrite window_ and lose the id of the window that is
  // already open.
  if (lost_ || window_ != 0) return;
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = AllocColour(settings.red, settings.green, settings.blue);
  attributes.border_pixel = BlackPixel(display_, screen);
  // StructureNotifyMask brings the DestroyNotify and ExposureMask the Expose that
  // HandleMainWindowEvent acts on.
  attributes.event_mask = StructureNotifyMask | ExposureMask;
  window_ =
      XCreateWindow(display_, RootWindow(display_, screen), settings.left, settings.top,
                    static_cast<unsigned>(settings.client_width),
                    static_cast<unsigned>(settings.client_height), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
  SetTitle(window_, settings.caption);

  // USPosition/USSize: window managers honour a position the program insists on.
  XSizeHints* hints = XAllocSizeHints();
  if (hints != nullptr) {
    hints->flags = USPosition | USSize | PPosition | PSize;
    hints->x = settings.left;
    hints->y = settings.top;
    hints->width = settings.client_width;
    hints->height = settings.client_height;
    XSetWMNormalHints(display_, window_, hints);
    XFree(hints);
  }
  XClassHint* class_hint = XAllocClassHint();
  if (class_hint != nullptr) {
    // The hint's fields point to mutable characters, so they get a local copy, which has to live
    // until XSetClassHint has used it.
    std::string name = settings.class_name;
    class_hint->res_name = name.data();
    class_hint->res_class = name.data();
    XSetClassHint(display_, window_, class_hint);
    XFree(class_hint);
  }
  // Asks the window manager to send a message when the user closes the window; without it, the
  // manager may simply cut the program's connection.
  Atom protocols[] = {wm_delete_window_};
  XSetWMProtocols(display_, window_, protocols, 1);
  // Xlib takes property data of format 32 as an array of long, even where long has 64 bits, so the
  // pid is widened first.
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display_, window_, Intern(display_, "_NET_WM_PID"), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);

  status_width_ = settings.client_width;
  status_gc_ = XCreateGC(display_, window_, 0, nullptr);
  XSetForeground(display_, status_gc_, BlackPixel(display_, screen));
  // If the font is missing, the GC keeps its default font and the metrics keep the values they
  // had.
  if (XFontStruct* font = XLoadQueryFont(display_, "fixed"); font != nullptr) {
    status_ascent_ = font->ascent;
    status_line_height_ = font->ascent + font->descent;
    if (font->max_bounds.width > 0) status_char_width_ = font->max_bounds.width;
    status_font_ = font->fid;
    XSetFont(display_, status_gc_, status_font_);
    XFreeFontInfo(nullptr, font, 1);  // the font stays loaded for the GC
  }

  // Mapped only now, so that the window manager finds title, hints and protocols in place when it
  // takes the window over. The flush is needed because Xlib buffers requests.
  XMapWindow(display_, window_);
  XFlush(display_);
}

void MainWindow::SetStatusText(const std::string& text) {
  // Stored before the test, so that a text set while no window is open is drawn at the window's
  // first Expose.
  status_text_ = text;
  if (lost_ || window_ == 0) return;
  XClearWindow(display_, window_);
  DrawStatusText();
  XFlush(display_);
}

void MainWindow::DrawStatusText() {
  if (lost_ || window_ == 0 || status_gc_ == nullptr || status_text_.empty()) return;
  constexpr int kStatusMargin = 8;
  // Characters per line, judged by the font's widest one: a width of 400 and characters of 6 give
  // (400 - 16) / 6 = 64. The inner max avoids a division by zero, the outer one keeps at least 8
  // on a very narrow window.
  const size_t per_line = static_cast<size_t>(
      std::max(8, (status_width_ - 2 * kStatusMargin) / std::max(1, status_char_width_)));
  int y = kStatusMargin + status_ascent_;
  size_t start = 0;
  while (start < status_text_.size()) {
    size_t end = std::min(status_text_.size(), start + per_line);
    if (end < status_text_.size()) {
      // Breaks at the last blank up to and including position end, so a word that just fits stays
      // whole. With 8 per line, "status okay" breaks at 6 and goes on with "okay". A word longer
      // than the line has no blank after start and is cut at the limit, so each round moves
      // forward.
      const size_t blank = status_text_.rfind(' ', end);
      if (blank != std::string::npos && blank > start) end = blank;
    }
    XDrawString(display_, window_, status_gc_, kStatusMargin, y, status_text_.data() + start,
                static_cast<int>(end - start));
    y += status_line_height_;
    start = end;
    while (start < status_text_.size() && status_text_[start] == ' ') ++start;
  }
}

bool MainWindow::HandleEvents() {
  // XPending also sends buffered requests and does not block, so this returns as soon as the queue
  // is empty.
  while (!lost_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // If the connection broke inside XNextEvent, event may not have been filled.
    if (lost_) break;
    HandleMainWindowEvent(event);
  }
  return IsOpen();
}

// Answers true only when this event ended the main window. Both event loops call it, and events of
// other windows pass without effect.
bool MainWindow::HandleMainWindowEvent(const _XEvent& any) {
  const XEvent& event = any;
  if (window_ == 0) return false;
  if (event.type == ClientMessage && event.xclient.window == window_ &&
      event.xclient.message_type == wm_protocols_ && event.xclient.format == 32 &&
      static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_window_) {
    XDestroyWindow(display_, window_);
    XFlush(display_);
    // Cleared at once, so the DestroyNotify that follows finds no window and is not reported a
    // second time.
    window_ = 0;
    return true;
  }
  // The window was destroyed from elsewhere: its id is dead and only has to be forgotten.
  if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
    window_ = 0;
    return true;
  }
  // count tells how many Expose events are still to come; waiting for 0 draws the whole text once
  // for the batch.
  if (event.type == Expose && event.xexpose.window == window_ && event.xexpose.count == 0)
    DrawStatusText();
  return false;
}

// Blocks until the box is dismissed, the main window closes, the connection breaks or interrupt_fd
// becomes readable. A negative interrupt_fd means there is none. The descriptor is only watched,
// not read, so the caller still finds its data there.
void MainWindow::ShowMessage(const std::string& caption, const std::string& text,
                             int interrupt_fd) {
  if (lost_) return;
  const int screen = DefaultScreen(display_);
  const std::vector<std::string> lines = SplitLines(text);

  bool font_loaded = true;
  XFontStruct* font = XLoadQueryFont(display_, "fixed");
  if (font == nullptr) {
    font_loaded = false;
    // Falls back to the font of the default GC. The id in this structure names the GC and not a
    // loaded font, so font_loaded keeps it away from XSetFont and XFreeFont.
    font = XQueryFont(display_, XGContextFromGC(DefaultGC(display_, screen)));
  }
  // These metrics, and 6 pixels per character below, hold only when neither query gave a font.
  int line_height = 13;
  int ascent = 10;
  int text_width = 0;
  if (font != nullptr) {
    ascent = font->ascent;
    line_height = font->ascent + font->descent;
    for (const std::string& line : lines)
      text_width =
          std::max(text_width, XTextWidth(font, line.data(), static_cast<int>(line.size())));
  } else {
    for (const std::string& line : lines)
      text_width = std::max(text_width, static_cast<int>(line.size()) * 6);
  }

  const int width = std::max({kMinBoxWidth, text_width + 2 * kMargin, kButtonWidth + 2 * kMargin});
  const int text_height = static_cast<int>(lines.size()) * line_height;
  const int height = kMargin + text_height + kMargin + kButtonHeight + kMargin;
  // A box larger than the screen starts at 0 instead of at a negative position.
  const int x = std::max(0, (DisplayWidth(display_, screen) - width) / 2);
  const int y = std::max(0, (DisplayHeight(display_, screen) - height) / 2);
  const int button_x = (width - kButtonWidth) / 2;
  const int button_y = kMargin + text_height + kMargin;

  const unsigned long face = AllocColour(240, 240, 240);
  const unsigned long black = BlackPixel(display_, screen);
  const unsigned long white = WhitePixel(display_, screen);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = face;
  attributes.border_pixel = black;
  attributes.event_mask =
      ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  Window box =
      XCreateWindow(display_, RootWindow(display_, screen), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
  SetTitle(box, caption);
  XSizeHints* hints = XAllocSizeHints();
  if (hints != nullptr) {
    // Equal minimum and maximum sizes ask the window manager to keep the box from being resized,
    // as its layout is computed only once.
    hints->flags = PPosition | PSize | PMinSize | PMaxSize;
    hints->x = x;
    hints->y = y;
    hints->width = hints->min_width = hints->max_width = width;
    hints->height = hints->min_height = hints->max_height = height;
    XSetWMNormalHints(display_, box, hints);
    XFree(hints);
  }
  Atom dialog = Intern(display_, "_NET_WM_WINDOW_TYPE_DIALOG");
  XChangeProperty(display_, box, Intern(display_, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&dialog), 1);
  Atom protocols[] = {wm_delete_window_};
  XSetWMProtocols(display_, box, protocols, 1);
  GC gc = XCreateGC(display_, box, 0, nullptr);
  if (font_loaded) XSetFont(display_, gc, font->fid);
  XMapWindow(display_, box);
  XFlush(display_);

  // Repaints the whole box from the measures above, and sets the foreground before each use
  // because text, button face and frame share one GC.
  auto draw = [&] {
    XSetForeground(display_, gc, black);
    for (size_t i = 0; i < lines.size(); ++i)
      XDrawString(display_, box, gc, kMargin, kMargin + ascent + static_cast<int>(i) * line_height,
                  lines[i].data(), static_cast<int>(lines[i].size()));
    XSetForeground(display_, gc, white);
    XFillRectangle(display_, box, gc, button_x, button_y, kButtonWidth, kButtonHeight);
    XSetForeground(display_, gc, black);
    // XDrawRectangle covers one pixel more than the width and height it is given, so 74 by 22
    // outlines the 75 by 23 face exactly.
    XDrawRectangle(display_, box, gc, button_x, button_y, kButtonWidth - 1, kButtonHeight - 1);
    const int label_width = font != nullptr ? XTextWidth(font, "OK", 2) : 12;
    XDrawString(display_, box, gc, button_x + (kButtonWidth - label_width) / 2,
                button_y + (kButtonHeight + ascent) / 2 - 1, "OK", 2);
  };
  auto in_button = [&](int px, int py) {
    return px >= button_x && px < button_x + kButtonWidth && py >= button_y &&
           py < button_y + kButtonHeight;
  };

  bool done = false;
  // A click counts only when button 1 went down and came up inside the button; sliding off before
  // letting go cancels it.
  bool pressed = false;
  while (!done && !lost_) {
    // The queue is emptied before poll, because events Xlib has already read no longer make the
    // descriptor readable.
    while (!done && !lost_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (lost_) break;
      switch (event.type) {
        case Expose:
          if (event.xexpose.window == box && event.xexpose.count == 0) draw();
          break;
        // Focus waits for this event, as the server refuses it to a window that is not yet
        // viewable.
        case MapNotify:
          // Without a window manager nobody else gives the box the keyboard.
          if (event.xmap.window == box) XSetInputFocus(display_, box, RevertToParent, CurrentTime);
          break;
        case KeyPress: {
          if (event.xkey.window != box) break;
          // Index 0 looks the key up without modifiers, so a held Shift makes no difference.
          const KeySym key = XLookupKeysym(&event.xkey, 0);
          if (key == XK_Return || key == XK_KP_Enter || key == XK_space || key == XK_Escape)
            done = true;
          break;
        }
        case ButtonPress:
          if (event.xbutton.window == box && event.xbutton.button == Button1)
            pressed = in_button(event.xbutton.x, event.xbutton.y);
          break;
        case ButtonRelease:
          if (event.xbutton.window == box && event.xbutton.button == Button1 && pressed &&
              in_button(event.xbutton.x, event.xbutton.y))
            done = true;
          pressed = false;
          break;
        case ClientMessage:
          if (event.xclient.window == box && event.xclient.message_type == wm_protocols_ &&
              static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_window_)
            done = true;
          break;
        case DestroyNotify:
          if (event.xdestroywindow.window == box) {
            // The id is dead, so the cleanup after the loop must not destroy it again.
            box = 0;
            done = true;
          }
          break;
        default:
          break;
      }
      // The main window may already be open behind the box: closing it ends
      // the box too, and the caller then finds the window gone.
      if (HandleMainWindowEvent(event)) done = true;
    }
    if (done || lost_) break;
    pollfd fds[2] = {{ConnectionFd(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    // Waits without a time limit, and leaves the second entry out when there is no interrupt_fd.
    const int count = poll(fds, interrupt_fd >= 0 ? 2 : 1, -1);
    if (count < 0) {
      // A signal handler that ran is no reason to close the box.
      if (errno == EINTR) continue;
      break;
    }
    if (interrupt_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    // A hang-up on the connection shows as an I/O error in the next XPending.
  }

  if (!lost_) {
    XFreeGC(display_, gc);
    if (box != 0) XDestroyWindow(display_, box);
    XFlush(display_);
  }
  if (font != nullptr) {
    // After a lost connection only the client-side structure is left to free.
    if (font_loaded && !lost_)
      XFreeFont(display_, font);
    else
      XFreeFontInfo(nullptr, font, 1);
  }
}

}  // namespace zor
