// lesson4: a window "ZOR Server Lesson 4" whose HTTP server answers /TIME,
// /SQUARE?cnt=N, /HELLO and the files of the folder "data" beside the program.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "zor/app/form1.h"
#include "zor/app/options.h"
#include "zor/platform/exception.h"
#include "zor/platform/window.h"
#include "zor/runtime/runtime.h"

namespace {

constexpr const char* kProgram = "lesson4";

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
  // First of all, before any thread exists: the signals, the modules, the
  // main loop.
  zor::Runtime runtime;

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

  std::unique_ptr<zor::MainWindow> window;
  if (!options.headless) {
    std::string why;
    window = zor::MainWindow::Connect(&why);
    if (!window)
      std::fprintf(stderr, "%s: %s; running without a window (SIGINT or SIGTERM ends it)\n",
                   kProgram, why.c_str());
  }

  int exit_code = 0;
  zor::TForm1 form;
  runtime.Serve(*form.ZorHttpServer1);
  form.ApplyOptions(options);
  form.ShowStatus = [&](const std::string& line) {
    const std::string text = std::string(kProgram) + ": " + line;
    std::fprintf(stderr, "%s\n", text.c_str());
    if (window) window->SetStatusText(text);
  };
  form.ShowError = [&](const std::string& message) {
    ShowException(window.get(), zor::Exception(message), false, runtime.SignalFd());
    // The box read the display itself: the window may have been closed
    // meanwhile, and Xlib may hold events the descriptor no longer signals.
    if (window && !window->HandleEvents()) runtime.Stop();
  };
  try {
    form.FormCreate(&form);
  } catch (const zor::Exception& e) {
    ShowException(window.get(), e, e.Silent(), runtime.SignalFd());
  } catch (const std::exception& e) {
    ShowException(window.get(), e, false, runtime.SignalFd());
  }

  // The window is one more client of the main loop: closing it stops the
  // program, and it goes at once when the loop ends (stopping the server
  // may take a moment).
  zor::WatchId window_watch = 0;
  if (window) {
    window->Open(zor::TForm1::Settings());
    window_watch = runtime.Loop().Watch(window->ConnectionFd(), zor::kFdRead, [&](uint32_t) {
      if (!window->HandleEvents()) runtime.Stop();
    });
    // Xlib may already hold events that the descriptor no longer signals.
    if (!window->HandleEvents()) runtime.Stop();
    runtime.OnStopping([&] {
      runtime.Loop().Unwatch(window_watch);
      window.reset();
    });
  }

  try {
    exit_code = runtime.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    exit_code = 1;
  }
  return exit_code;
}
