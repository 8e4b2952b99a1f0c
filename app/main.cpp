// lesson4: a window "ZOR Server Lesson 4" whose HTTP server answers /TIME,
// /SQUARE?cnt=N, /HELLO and the files of the folder "data" beside the program.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "zor/app/form1.h"
#include "zor/app/options.h"
#include "zor/conn/server.h"
#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/platform/exception.h"
#include "zor/platform/message_loop.h"
#include "zor/platform/window.h"
#include "zor/sockets/message_windows.h"
#include "zor/sockets/syn_socket.h"
#include "zor/threads/thread_pool.h"
#include "zor/threads/timers.h"

namespace {

constexpr const char* kProgram = "lesson4";
constexpr uint64_t kReleaseWaitMs = 10000;

// The framework's process-wide state, started before the window exists and
// stopped, in reverse order, after its components are gone.
class LessonModules {
 public:
  LessonModules() {
    zor::LogModuleStart();
    zor::ThreadPoolStart();
    zor::TimerServiceStart();
    zor::ConnectionModuleStart();
    // The main thread's five message windows and the socket registry, on
    // the main loop created before.
    windows_ = std::make_unique<zor::TZorHWNDPoolUnit>();
  }
  ~LessonModules() {
    // The message thread stops first, then new connections are refused and
    // the worker pool closes; the timers and the pool wait up to 10 s each
    // for their threads while the main thread's messages are dispatched.
    windows_.reset();
    zor::ConnectionModuleStop();
    zor::TimerServiceStop();
    zor::ThreadPoolStop();
    zor::SynSocketModuleStop();
    zor::LogModuleStop();
  }
  LessonModules(const LessonModules&) = delete;
  LessonModules& operator=(const LessonModules&) = delete;

 private:
  std::unique_ptr<zor::TZorHWNDPoolUnit> windows_;
};

// The application's display of an exception out of the creation event:
// stderr always, the message box when there is a window, and the window's
// status text, so that a window without a server says why.
void ShowException(zor::MainWindow* window, const std::exception& e, bool silent,
                   int interrupt_fd) {
  std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
  if (window == nullptr) return;
  window->SetStatusText(std::string(kProgram) + ": " + e.what());
  if (!silent) window->ShowMessage(kProgram, e.what(), interrupt_fd);
}

// The folder --data names, as the absolute path the file provider compares
// request paths with; an error line when it is not a folder this program can
// list and read.
std::string DataFolderOption(const std::string& option, std::string* error) {
  char resolved[PATH_MAX];
  struct stat info;
  if (::realpath(option.c_str(), resolved) == nullptr || ::stat(resolved, &info) != 0 ||
      !S_ISDIR(info.st_mode) || ::access(resolved, R_OK | X_OK) != 0) {
    *error = "--data \"" + option + "\" is not a readable folder";
    return std::string();
  }
  std::string folder(resolved);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before any thread exists: every thread inherits the mask.
  zor::StopSignals stop_signals;

  const zor::ParsedOptions parsed =
      zor::ParseLessonOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, parsed.error.c_str());
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(zor::LessonUsage(kProgram).c_str(), stdout);
    return 0;
  }
  zor::LessonOptions options = parsed.options;
  if (!options.data.empty()) {
    std::string error;
    options.data = DataFolderOption(options.data, &error);
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      return 2;
    }
  }
  std::setlocale(LC_TIME, "");

  zor::MessageLoop loop(true);
  LessonModules modules;

  std::unique_ptr<zor::MainWindow> window;
  if (!options.headless) {
    std::string why;
    window = zor::MainWindow::Connect(&why);
    if (!window)
      std::fprintf(stderr, "%s: %s; running without a window (SIGINT or SIGTERM ends it)\n",
                   kProgram, why.c_str());
  }

  int exit_code = 0;
  {
    zor::TForm1 form;
    form.ApplyOptions(options);
    form.ShowStatus = [&](const std::string& line) {
      const std::string text = std::string(kProgram) + ": " + line;
      std::fprintf(stderr, "%s\n", text.c_str());
      if (window) window->SetStatusText(text);
    };
    form.ShowError = [&](const std::string& message) {
      ShowException(window.get(), zor::Exception(message), false, stop_signals.Fd());
      // The box read the display itself: the window may have been closed
      // meanwhile, and Xlib may hold events the descriptor no longer signals.
      if (window && !window->HandleEvents()) loop.Quit();
    };
    try {
      form.FormCreate(&form);
    } catch (const zor::Exception& e) {
      ShowException(window.get(), e, e.Silent(), stop_signals.Fd());
    } catch (const std::exception& e) {
      ShowException(window.get(), e, false, stop_signals.Fd());
    }

    const zor::WatchId signal_watch = loop.Watch(stop_signals.Fd(), zor::kFdRead, [&](uint32_t) {
      stop_signals.Take();
      loop.Quit();
    });
    zor::WatchId window_watch = 0;
    if (window) {
      window->Open(zor::TForm1::Settings());
      window_watch = loop.Watch(window->ConnectionFd(), zor::kFdRead, [&](uint32_t) {
        if (!window->HandleEvents()) loop.Quit();
      });
      // Xlib may already hold events that the descriptor no longer signals.
      if (!window->HandleEvents()) loop.Quit();
    }

    try {
      loop.Run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
      exit_code = 1;
    }

    loop.Unwatch(signal_watch);
    if (window_watch != 0) loop.Unwatch(window_watch);
    // The window goes at once; stopping the server may take a moment.
    window.reset();
  }
  // The closed connections' sockets are released through messages of their
  // windows; let those arrive before the windows go, so that no socket is
  // left watching its descriptor for a window that no longer exists.
  const uint64_t deadline = zor::GetTickCount64() + kReleaseWaitMs;
  while (zor::RegisteredSocketCount() > 0 && zor::GetTickCount64() < deadline) loop.RunOnce(10);
  return exit_code;
}
