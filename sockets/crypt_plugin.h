// The encryption plug-in that can sit between an accepted connection's socket
// and the connection: the socket server provider hands it every block of raw
// bytes received and every block of plain bytes to send, and sends what the
// plug-in gives back.
//
// A plug-in is a component that the program owns; the HTTP server refers to
// it without owning it and forgets it when it is removed. One plug-in serves
// every connection of a server, possibly from many virtual threads at once:
// `connection_id` (0 for a new connection, kept by the provider and passed by
// reference to every call) is the plug-in's own place to keep per-connection
// state; an implementation that keeps shared state locks it itself.
//
// Results: kCryptGiveUp closes the connection as lost, kCryptMoreInput carries
// on and asks the socket to look for more input, any other value carries on.
// An exception out of a call counts as kCryptGiveUp.
#pragma once

#include <cstdint>
#include <string>

#include "zor/platform/component.h"

namespace zor {

inline constexpr int kCryptGiveUp = 0;
inline constexpr int kCryptMoreInput = 1;
inline constexpr int kCryptCarryOn = 2;

class TZorCryptPlugin : public TZorComponent {
  ZOR_CLASS_NAME(TZorCryptPlugin)

 public:
  explicit TZorCryptPlugin(TZorComponent* owner = nullptr) : TZorComponent(owner) {}

  // The connection has become active. `to_send` (empty on entry) is sent at
  // once; `flag` is always false from the server side; `is_http` tells an
  // HTTP connection.
  virtual int AfterConnect(uintptr_t& connection_id, std::string& to_send,
                           const std::string& peer_addr, bool flag, bool is_http) = 0;
  // The connection is about to close; `to_send` is sent first unless the
  // connection was lost.
  virtual int BeforeDisconnect(uintptr_t& connection_id, std::string& to_send) = 0;
  // The connection has closed; the plug-in drops what it kept for it.
  virtual void AfterDisconnect(uintptr_t& connection_id) = 0;
  // Raw bytes came in: `plain` receives the decrypted bytes for the
  // connection, `to_send` what must go back at once (a handshake, say).
  virtual int DataReceived(uintptr_t& connection_id, const std::string& received,
                           std::string& plain, std::string& to_send) = 0;
  // Plain bytes are to go out: `to_send` receives the bytes for the socket.
  virtual int DataToSend(uintptr_t& connection_id, const std::string& plain,
                         std::string& to_send) = 0;
};

}  // namespace zor
