// Test-only helpers for the TLS plug-in: throw-away certificates made at test
// time, and an OpenSSL client that talks to a plug-in connection in memory.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <utility>

#include "zor/tls/tls_plugin.h"

namespace zor::tls_test {

// A fresh folder under the temporary folder, removed with everything in it
// when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

enum class KeyKind { kEcdsaP256, kRsa1024 };

// Writes a self-signed certificate for host (subject CN and DNS name) to
// folder/<stem>.crt and its key to folder/<stem>.key; answers the pair.
TZorTlsCertificate MakeCertificate(const TempFolder& folder, const std::string& stem,
                                   const std::string& host, KeyKind kind = KeyKind::kEcdsaP256);

struct ClientOptions {
  int min_version = TLS1_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string ciphers;             // TLS 1.2 list; empty: OpenSSL's default
  std::string alpn = "http/1.1";   // comma-separated; empty: none offered
  std::string server_name;         // SNI; empty: none
  SSL_SESSION* session = nullptr;  // to resume; not taken over
  int max_fragment = 0;            // client record size; 0: default

  ClientOptions& Only(int version) {
    min_version = max_version = version;
    return *this;
  }
  ClientOptions& UpTo(int version) {
    max_version = version;
    return *this;
  }
  ClientOptions& Ciphers(std::string list) {
    ciphers = std::move(list);
    return *this;
  }
  ClientOptions& Alpn(std::string list) {
    alpn = std::move(list);
    return *this;
  }
  ClientOptions& Sni(std::string name) {
    server_name = std::move(name);
    return *this;
  }
  ClientOptions& Resume(SSL_SESSION* s) {
    session = s;
    return *this;
  }
  ClientOptions& Fragment(int size) {
    max_fragment = size;
    return *this;
  }
};

// An OpenSSL client over two memory BIOs: what it writes is taken with
// Take(), what the server sends is handed over with Give().
class TestClient {
 public:
  explicit TestClient(const ClientOptions& options = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Moves the handshake on: 1 done, 0 wants more, -1 failed.
  int Step();
  bool Done() const { return SSL_is_init_finished(ssl_) != 0; }
  std::string Take();
  void Give(const std::string& bytes);
  // Writes plain bytes (records are then waiting for Take).
  void Write(const std::string& plain);
  // Reads all plain bytes now readable; *closed when close_notify came.
  std::string Read(bool* closed = nullptr);
  void Shutdown() { SSL_shutdown(ssl_); }

  SSL* Ssl() const { return ssl_; }
  std::string Alpn() const;
  std::string PeerCommonName() const;
  // The session to resume with (the caller frees it), after the server's
  // tickets have been read.
  SSL_SESSION* Session() const { return SSL_get1_session(ssl_); }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* from_server_ = nullptr;  // owned by ssl_
  BIO* to_server_ = nullptr;    // owned by ssl_
};

// One server-side connection of a plug-in, closed (AfterDisconnect) when it
// goes unless Drop() was called.
class ServerSide {
 public:
  explicit ServerSide(TZorTlsPlugin& plugin);
  ~ServerSide();
  ServerSide(const ServerSide&) = delete;
  ServerSide& operator=(const ServerSide&) = delete;

  // DataReceived; plain bytes are appended to Plain(), records to send to
  // Out(). Exceptions pass through.
  int Feed(const std::string& bytes);
  int Send(const std::string& plain);
  int Close();        // BeforeDisconnect
  void Disconnect();  // AfterDisconnect
  std::string TakeOut();
  std::string TakePlain();
  uintptr_t& Id() { return id_; }

 private:
  TZorTlsPlugin& plugin_;
  uintptr_t id_ = 0;
  std::string plain_;
  std::string out_;
};

// Runs the handshake between client and server, handing the client's bytes
// over in pieces of `piece` bytes (0: each flight whole). Answers whether
// both sides finished; exceptions of the server pass through.
bool Handshake(TestClient& client, ServerSide& server, size_t piece = 0);

}  // namespace zor::tls_test
