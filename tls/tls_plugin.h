// The TLS plug-in: HTTPS for a server through its encryption plug-in, on
// OpenSSL 3. Raw bytes from the socket come in through DataReceived and go to
// OpenSSL over a memory BIO that reads the call's own buffer; records OpenSSL
// writes go straight into the call's `to_send`. The handshake moves on with
// the bytes as they come; a close_notify goes out on BeforeDisconnect; every
// connection's state is freed in AfterDisconnect, whatever point the
// handshake had reached.
//
// Settings (TLS 1.2 and 1.3 only, security level 2, the server's cipher
// order, forward-secret suites only for TLS 1.2, ALPN "http/1.1", session
// tickets on, SNI choosing among several certificates) are fixed; what is
// configured is the list of certificate pairs, the first being the one used
// when the client names no host or a host no certificate covers.
//
// Ownership: a component like any other; the HTTP server that uses it refers
// to it without owning it. The plug-in owns the state of every connection it
// serves and frees what is left of it when it goes.
//
// Threads: Start, Reload and the settings on the thread that configures the
// server (the main thread). The five plug-in operations from any thread,
// many connections at once; the calls for one connection never overlap (the
// provider makes them from the connection's own thread). Shared state is the
// OpenSSL contexts, read-only once built and swapped whole by Reload, and
// the table of live connections, locked only when a connection comes and
// goes: the data path takes no lock.
//
// Faults: a connection whose peer sends something TLS cannot take (plain
// HTTP, garbage, an oversized record, an unsupported version, a record after
// its close_notify) makes the operation throw EZorTlsError naming the reason;
// the provider logs it under "PLUGIN" when LogPluginExceptions is on and
// closes that connection as lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zor/platform/exception.h"
#include "zor/platform/sync.h"
#include "zor/sockets/crypt_plugin.h"

namespace zor {

class EZorTlsError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EZorTlsError"; }
};

// One certificate chain file and its private key file, both PEM.
struct TZorTlsCertificate {
  std::string CertFile;
  std::string KeyFile;
};

namespace tls_detail {
struct TlsContexts;
struct TlsConnection;
}  // namespace tls_detail

class TZorTlsPlugin : public TZorCryptPlugin {
  ZOR_CLASS_NAME(TZorTlsPlugin)

 public:
  explicit TZorTlsPlugin(TZorComponent* owner = nullptr);
  // Frees what is left of every connection (those the provider never
  // reported as gone). Never throws.
  ~TZorTlsPlugin() override;

  // The pairs to serve; the first is the default. Read by Start and Reload.
  std::vector<TZorTlsCertificate> Certificates;

  // Loads every pair and builds the contexts. Answers an empty text, or one
  // line naming the file and the reason (missing, unreadable, not PEM, key
  // not matching its certificate, key too weak) and leaves the plug-in as it
  // was. Main thread.
  std::string Start();
  // Loads the pairs again: connections made afterwards get the new ones, open
  // connections keep theirs. A failure keeps the old pairs in use, is logged
  // under "PLUGIN" when LogPluginExceptions is on, and its line is answered.
  // Session tickets issued before stay valid. Main thread.
  std::string Reload();
  // Any thread.
  bool Started() const;
  // Connections whose state the plug-in holds. Any thread.
  size_t ConnectionCount() const;

  int AfterConnect(uintptr_t& connection_id, std::string& to_send, const std::string& peer_addr,
                   bool flag, bool is_http) override;
  int BeforeDisconnect(uintptr_t& connection_id, std::string& to_send) override;
  void AfterDisconnect(uintptr_t& connection_id) override;
  int DataReceived(uintptr_t& connection_id, const std::string& received, std::string& plain,
                   std::string& to_send) override;
  int DataToSend(uintptr_t& connection_id, const std::string& plain, std::string& to_send) override;

 private:
  std::string Load(std::shared_ptr<const tls_detail::TlsContexts>* built) const;

  mutable TZorCritSec lock_;
  // The contexts new connections get; guarded by lock_.
  std::shared_ptr<const tls_detail::TlsContexts> contexts_;
  // The live connections, a ring through their links; guarded by lock_.
  tls_detail::TlsConnection* connections_ = nullptr;
  size_t connection_count_ = 0;
};

}  // namespace zor
