// The step of an accepted connection to the active state, and the crypt
// plug-in's calls around the connection's bytes. Without a plug-in only
// BecomeConnected runs.
#include "zor/sockets/server_provider_steps.h"
#include "zor/sockets/socket_server_provider.h"

namespace zor {

using namespace server_provider;

// Both data handlers come here: the connection becomes active at its first
// read or write readiness after the socket reported it started.
bool TZorSocketServerProvider::BecomeConnected() {
  if (socket_->GetLocalAddr() == kNoAddr) return false;
  state_ = TZorProviderState::Connected;
  if (parent_ != nullptr && !parent_->AddClient(this)) {
    InternalDisconnect();
    return false;
  }
  if (TZorCryptPlugin* plugin = CryptPlugin) {
    std::string to_send;
    const std::string peer = GetPeerAddr();
    const bool http = IsHttp();
    const int r = PluginCall("TZorSocketServerProvider CryptPlugin.AfterConnect", [&] {
      return plugin->AfterConnect(plugin_connection_id_, to_send, peer, false, http);
    });
    if (r == kCryptGiveUp) {
      if (DisconnectLost()) TriggerReadyToRelease();
      return false;
    }
    if (!to_send.empty()) SendRaw(to_send);
    if (r == kCryptMoreInput) socket_->NeedMoreData();
  }
  TriggerConnect();
  return true;
}

bool TZorSocketServerProvider::PlugInDataToSend(const std::string& plain, bool more_follows) {
  std::string to_send;
  const int r = PluginCall("TZorSocketServerProvider CryptPlugin.DataToSend", [&] {
    return CryptPlugin->DataToSend(plugin_connection_id_, plain, to_send);
  });
  if (r == kCryptGiveUp) {
    DisconnectLost();
    return false;
  }
  plain_pending_ += plain.size();
  if (!to_send.empty()) SendRaw(to_send, more_follows);
  if (r == kCryptMoreInput && socket_ != nullptr) socket_->NeedMoreData();
  return true;
}

bool TZorSocketServerProvider::PlugInDataReceived(const std::string& raw, std::string& plain,
                                                  int& result) {
  std::string to_send;
  result = PluginCall("TZorSocketServerProvider CryptPlugin.DataReceived", [&] {
    return CryptPlugin->DataReceived(plugin_connection_id_, raw, plain, to_send);
  });
  if (result == kCryptGiveUp) {
    DisconnectLost();
    return false;
  }
  // Records the plug-in wrote for this input (a handshake flight, session
  // tickets) go out before anything a handler of the plain bytes writes.
  // With plain bytes in, an answer is on its way: the records are held back
  // for its segment (the socket lets them go at its data-sent report if
  // none comes).
  if (!to_send.empty() && socket_ != nullptr) SendRaw(to_send, !plain.empty());
  if (!plain.empty()) {
    need_read_ = false;
    DataInCount = static_cast<int64_t>(plain.size());
    TriggerDataIn();
  }
  return true;
}

void TZorSocketServerProvider::PlugInBeforeDisconnect() {
  std::string to_send;
  const int r = PluginCall("TZorSocketServerProvider CryptPlugin.BeforeDisconnect", [&] {
    return CryptPlugin->BeforeDisconnect(plugin_connection_id_, to_send);
  });
  if (Lost()) return;
  // The close follows at once: held back, the record (a close_notify, say)
  // leaves with the FIN, and with a response held back for it.
  if (!to_send.empty()) SendRaw(to_send, true);
  if (r == kCryptMoreInput) socket_->NeedMoreData();
}

void TZorSocketServerProvider::PlugInAfterDisconnect() {
  PluginCall("TZorSocketServerProvider CryptPlugin.AfterDisconnect", [&] {
    CryptPlugin->AfterDisconnect(plugin_connection_id_);
    return kCryptCarryOn;
  });
}

}  // namespace zor
