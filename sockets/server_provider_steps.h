// Only for the units of the socket server provider (sockets/socket_server_
// provider.cpp, socket_listener.cpp, client_provider.cpp,
// plugin_handover.cpp): the guarded clean-up steps and log helpers they
// share.
#pragma once

#include <exception>

#include "zor/log/log_files.h"
#include "zor/sockets/crypt_plugin.h"
#include "zor/sockets/socket_base.h"

namespace zor::server_provider {

inline constexpr const char* kNoAddr = "0.0.0.0";

inline void LogError(const char* where, const std::exception& e) {
  if (LogExceptions) LogException(where, e, "ERROR");
}
inline void LogErrorUnknown(const char* where) {
  if (LogExceptions) LogException(where, std::current_exception(), "ERROR");
}
inline void LogEvent(const char* where, const std::exception& e) {
  if (LogEventExceptions) LogException(where, e, "EVENT");
}

// Runs step; an exception is logged under where (kind "ERROR") and dropped.
template <class Step>
void Guarded(const char* where, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogError(where, e);
  } catch (...) {
    LogErrorUnknown(where);
  }
}

// Calls a plug-in operation; an exception counts as "give up" and is logged.
template <class Call>
int PluginCall(const char* where, Call&& call) {
  try {
    return call();
  } catch (...) {
    if (LogPluginExceptions) LogException(where, std::current_exception(), "PLUGIN");
  }
  return kCryptGiveUp;
}

// The close and release of a socket taken away from its provider.
inline void CloseAndRelease(TZorSocketBase* socket, const char* close_label,
                            const char* release_label) {
  if (socket == nullptr) return;
  Guarded(close_label, [&] { socket->Close(); });
  Guarded(release_label, [&] { socket->Release(); });
}

// The silent release of a listening socket that failed or was lost.
inline void ReleaseSilently(TZorSocketBase* socket) {
  if (socket == nullptr) return;
  Guarded("TZorSocketServerProvider Listen.except For", [&] {
    socket->SetSilent(true);
    socket->Release();
  });
}

}  // namespace zor::server_provider
