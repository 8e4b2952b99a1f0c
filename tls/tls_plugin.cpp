#include "zor/tls/tls_plugin.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "zor/log/log_files.h"

namespace zor {

namespace tls_detail {

// One context per certificate pair, all with the same settings; the first
// serves clients that name no host or a host no certificate covers.
struct TlsContexts {
  std::vector<SSL_CTX*> contexts;
  BIO_METHOD* bio_method = nullptr;

  TlsContexts() = default;
  TlsContexts(const TlsContexts&) = delete;
  TlsContexts& operator=(const TlsContexts&) = delete;
  ~TlsContexts() {
    for (SSL_CTX* ctx : contexts) SSL_CTX_free(ctx);
    if (bio_method != nullptr) BIO_meth_free(bio_method);
  }
};

// A connection's state. Its BIO reads from the buffer of the call under way
// and writes to that call's `to_send`, so no bytes wait outside OpenSSL
// between calls, and an idle connection holds only the SSL object (its
// buffers are released while idle).
struct TlsConnection {
  SSL* ssl = nullptr;
  std::shared_ptr<const TlsContexts> contexts;  // keeps the SNI choices alive
  // The call under way: input not yet taken by OpenSSL, and where records go.
  const char* in = nullptr;
  size_t in_left = 0;
  std::string* out = nullptr;
  // Plain bytes written before the handshake finished; sent right after it.
  std::string early_out;
  bool peer_closed = false;  // the peer's close_notify came
  bool closing = false;      // our close_notify went
  // The plug-in's ring of live connections.
  TlsConnection* prev = this;
  TlsConnection* next = this;

  ~TlsConnection() { SSL_free(ssl); }
};

}  // namespace tls_detail

using tls_detail::TlsConnection;
using tls_detail::TlsContexts;

namespace {

// ---- The BIO over the call's buffers ----

int BioRead(BIO* bio, char* buf, int size) {
  auto* c = static_cast<TlsConnection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (c->in_left == 0 || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(c->in_left, static_cast<size_t>(size));
  std::memcpy(buf, c->in, n);
  c->in += n;
  c->in_left -= n;
  return static_cast<int>(n);
}

int BioWrite(BIO* bio, const char* buf, int size) {
  auto* c = static_cast<TlsConnection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  // OpenSSL writes only inside the plug-in's calls, each of which names
  // where its records go; a write outside one would be a bug of ours.
  if (c->out == nullptr) return -1;
  c->out->append(buf, static_cast<size_t>(size));
  return size;
}

long BioCtrl(BIO* bio, int cmd, long num, void* ptr) {
  (void)bio;
  (void)num;
  (void)ptr;
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* NewBioMethod() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zor connection");
  if (m == nullptr) return nullptr;
  BIO_meth_set_read(m, BioRead);
  BIO_meth_set_write(m, BioWrite);
  BIO_meth_set_ctrl(m, BioCtrl);
  return m;
}

void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Points the connection's BIO at one call's buffers for the scope.
class CallBuffers {
 public:
  CallBuffers(TlsConnection* c, const std::string* in, std::string* out) : c_(c) {
    c_->in = in != nullptr ? in->data() : nullptr;
    c_->in_left = in != nullptr ? in->size() : 0;
    c_->out = out;
    // The queue is per thread and a worker serves many connections: an
    // error left from another must not be taken for this one's. Peeked
    // first: clearing an empty queue walks all its slots, a few per cent of
    // a keep-alive request.
    ClearErrors();
  }
  ~CallBuffers() {
    c_->in = nullptr;
    c_->in_left = 0;
    c_->out = nullptr;
    ClearErrors();
  }
  CallBuffers(const CallBuffers&) = delete;
  CallBuffers& operator=(const CallBuffers&) = delete;

 private:
  TlsConnection* c_;
};

// ---- Errors ----

std::string OpenSslReason() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

[[noreturn]] void Fail(TlsConnection* c, int result, const char* during) {
  // After a fatal error OpenSSL sends nothing more on this connection.
  c->closing = true;
  SSL* ssl = c->ssl;
  const int code = SSL_get_error(ssl, result);
  std::string why;
  if (code == SSL_ERROR_SSL) {
    why = OpenSslReason();
  } else if (code == SSL_ERROR_ZERO_RETURN) {
    why = "closed by the peer";
  } else {
    why = "OpenSSL error " + std::to_string(code);
  }
  throw EZorTlsError(std::string("TLS ") + during + ": " + why);
}

TlsConnection* Connection(uintptr_t id) {
  if (id == 0) throw EZorTlsError("TLS: no such connection");
  return reinterpret_cast<TlsConnection*>(id);
}

// ---- Context settings ----

// TLS 1.2 suites: ECDHE key exchange (forward secret) with AEAD ciphers
// only, the server's order first. TLS 1.3 suites are all forward secret.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 in the same order as TLS 1.2: AES-128-GCM first, whose key
// schedule and transcript run on SHA-256 (in hardware on current x86) and
// whose cipher takes 10 rounds to AES-256's 14.
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr const unsigned char kSessionContext[] = "zor";
// The ticket keys (name, HMAC key, AES key) as OpenSSL keeps them.
constexpr size_t kTicketKeysSize = 80;

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  (void)ssl;
  (void)arg;
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpnHttp11, sizeof kAlpnHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int SelectCertificate(SSL* ssl, int* alert, void* arg) {
  (void)alert;
  const auto* set = static_cast<const TlsContexts*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || set->contexts.size() < 2) return SSL_TLSEXT_ERR_OK;
  for (SSL_CTX* ctx : set->contexts) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (cert != nullptr && X509_check_host(cert, name, 0, 0, nullptr) == 1) {
      if (ctx != SSL_get_SSL_CTX(ssl)) SSL_set_SSL_CTX(ssl, ctx);
      break;
    }
  }
  return SSL_TLSEXT_ERR_OK;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Empty when path can be opened for reading, else the line saying why.
std::string Unreadable(const char* what, const std::string& path) {
  if (path.empty()) return std::string("TLS ") + what + " file not given";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    return std::string("TLS ") + what + " file " + Quoted(path) + ": " + std::strerror(err);
  }
  std::fclose(f);
  return {};
}

// Builds the context of one pair into *ctx; answers the error line.
std::string NewContext(const TZorTlsCertificate& pair, const TlsContexts* set, SSL_CTX** out) {
  std::string error = Unreadable("certificate", pair.CertFile);
  if (error.empty()) error = Unreadable("key", pair.KeyFile);
  if (!error.empty()) return error;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return "TLS: cannot make a context: " + OpenSslReason();
  *out = ctx;  // the caller frees it with the set
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_options(
      ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An idle connection keeps no record buffers (about 34 KB each otherwise).
  // The chain is sent as the file gives it: with no trust store to build
  // from, the automatic chain building would only search an empty store on
  // every handshake.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  // Resumption is by tickets alone. A server-side session cache would hold
  // every TLS 1.2 session (up to 20 480 of them) and take the context's
  // write lock on each full handshake, from every thread at once; a ticket
  // costs neither. One ticket per connection: each new connection gets a
  // fresh one, and a second costs a second encryption of the session on
  // every handshake (about 4 % of a full handshake, more of a resumed one).
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1)
    return "TLS: cannot set the cipher suites: " + OpenSslReason();
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, SelectCertificate);
  SSL_CTX_set_tlsext_servername_arg(ctx, const_cast<TlsContexts*>(set));
  if (SSL_CTX_use_certificate_chain_file(ctx, pair.CertFile.c_str()) != 1)
    return "TLS certificate file " + Quoted(pair.CertFile) + ": " + OpenSslReason();
  if (SSL_CTX_use_PrivateKey_file(ctx, pair.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH)
      return "TLS key file " + Quoted(pair.KeyFile) + " does not match certificate file " +
             Quoted(pair.CertFile);
    return "TLS key file " + Quoted(pair.KeyFile) + ": " + OpenSslReason();
  }
  if (SSL_CTX_check_private_key(ctx) != 1)
    return "TLS key file " + Quoted(pair.KeyFile) + " does not match certificate file " +
           Quoted(pair.CertFile);
  return {};
}

void FreeConnection(TlsConnection* c) { delete c; }

}  // namespace

// ---------------------------------------------------------------------------

TZorTlsPlugin::TZorTlsPlugin(TZorComponent* owner) : TZorCryptPlugin(owner) {}

TZorTlsPlugin::~TZorTlsPlugin() {
  std::lock_guard<TZorCritSec> hold(lock_);
  while (connections_ != nullptr) {
    TlsConnection* c = connections_;
    connections_ = c->next == c ? nullptr : c->next;
    c->prev->next = c->next;
    c->next->prev = c->prev;
    FreeConnection(c);
  }
  connection_count_ = 0;
}

std::string TZorTlsPlugin::Load(std::shared_ptr<const TlsContexts>* built) const {
  if (Certificates.empty()) return "TLS: no certificate configured";
  auto set = std::make_shared<TlsContexts>();
  set->bio_method = NewBioMethod();
  if (set->bio_method == nullptr) return "TLS: cannot make the connection BIO: " + OpenSslReason();
  for (const TZorTlsCertificate& pair : Certificates) {
    SSL_CTX* ctx = nullptr;
    std::string error = NewContext(pair, set.get(), &ctx);
    if (ctx != nullptr) set->contexts.push_back(ctx);
    if (!error.empty()) {
      ERR_clear_error();
      return error;
    }
  }
  // Tickets issued before a reload stay good: the new contexts take the
  // ticket keys of the old.
  std::shared_ptr<const TlsContexts> old;
  {
    std::lock_guard<TZorCritSec> hold(lock_);
    old = contexts_;
  }
  if (old) {
    unsigned char keys[kTicketKeysSize];
    if (SSL_CTX_get_tlsext_ticket_keys(old->contexts.front(), keys, sizeof keys) == 1)
      for (SSL_CTX* ctx : set->contexts) SSL_CTX_set_tlsext_ticket_keys(ctx, keys, sizeof keys);
    OPENSSL_cleanse(keys, sizeof keys);
  }
  ERR_clear_error();
  *built = std::move(set);
  return {};
}

std::string TZorTlsPlugin::Start() {
  std::shared_ptr<const TlsContexts> built;
  std::string error = Load(&built);
  if (!error.empty()) return error;
  std::lock_guard<TZorCritSec> hold(lock_);
  contexts_ = std::move(built);
  return {};
}

std::string TZorTlsPlugin::Reload() {
  std::string error = Start();
  if (!error.empty() && LogPluginExceptions)
    LogException("TZorTlsPlugin.Reload", EZorTlsError(error), "PLUGIN");
  return error;
}

bool TZorTlsPlugin::Started() const {
  std::lock_guard<TZorCritSec> hold(lock_);
  return contexts_ != nullptr;
}

size_t TZorTlsPlugin::ConnectionCount() const {
  std::lock_guard<TZorCritSec> hold(lock_);
  return connection_count_;
}

int TZorTlsPlugin::AfterConnect(uintptr_t& connection_id, std::string& to_send,
                                const std::string& peer_addr, bool flag, bool is_http) {
  (void)to_send;
  (void)peer_addr;
  (void)flag;
  (void)is_http;
  if (connection_id != 0) AfterDisconnect(connection_id);
  // The contexts are taken with the SSL object made from them, unlocked: a
  // reload swaps contexts_ whole, and the copy keeps the old ones alive.
  std::shared_ptr<const TlsContexts> contexts;
  {
    std::lock_guard<TZorCritSec> hold(lock_);
    contexts = contexts_;
  }
  if (!contexts) throw EZorTlsError("TLS: the plug-in has not been started");
  auto c = std::make_unique<TlsConnection>();
  c->contexts = std::move(contexts);
  ClearErrors();
  c->ssl = SSL_new(c->contexts->contexts.front());
  BIO* bio = c->ssl != nullptr ? BIO_new(c->contexts->bio_method) : nullptr;
  if (bio == nullptr) {
    const std::string why = OpenSslReason();
    ERR_clear_error();
    throw EZorTlsError("TLS: cannot make a connection: " + why);
  }
  BIO_set_data(bio, c.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(c->ssl, bio, bio);
  SSL_set_accept_state(c->ssl);

  TlsConnection* added = c.release();
  {
    std::lock_guard<TZorCritSec> hold(lock_);
    if (connections_ == nullptr) {
      connections_ = added;
    } else {
      added->next = connections_;
      added->prev = connections_->prev;
      connections_->prev->next = added;
      connections_->prev = added;
    }
    ++connection_count_;
  }
  connection_id = reinterpret_cast<uintptr_t>(added);
  // The client speaks first.
  return kCryptMoreInput;
}

void TZorTlsPlugin::AfterDisconnect(uintptr_t& connection_id) {
  if (connection_id == 0) return;
  auto* c = reinterpret_cast<TlsConnection*>(std::exchange(connection_id, 0));
  {
    std::lock_guard<TZorCritSec> hold(lock_);
    if (c->next == c) {
      connections_ = nullptr;
    } else {
      if (connections_ == c) connections_ = c->next;
      c->prev->next = c->next;
      c->next->prev = c->prev;
    }
    --connection_count_;
  }
  FreeConnection(c);
}

int TZorTlsPlugin::BeforeDisconnect(uintptr_t& connection_id, std::string& to_send) {
  if (connection_id == 0) return kCryptCarryOn;
  TlsConnection* c = Connection(connection_id);
  if (c->closing || !SSL_is_init_finished(c->ssl)) return kCryptCarryOn;
  c->closing = true;
  CallBuffers call(c, nullptr, &to_send);
  // Sends our close_notify; the peer's answer is not waited for.
  SSL_shutdown(c->ssl);
  return kCryptCarryOn;
}

int TZorTlsPlugin::DataReceived(uintptr_t& connection_id, const std::string& received,
                                std::string& plain, std::string& to_send) {
  TlsConnection* c = Connection(connection_id);
  if (c->peer_closed) throw EZorTlsError("TLS read: data after close_notify");
  CallBuffers call(c, &received, &to_send);
  SSL* ssl = c->ssl;
  if (!SSL_is_init_finished(ssl)) {
    const int r = SSL_do_handshake(ssl);
    if (r != 1) {
      if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) return kCryptMoreInput;
      Fail(c, r, "handshake");
    }
    if (!c->early_out.empty()) {
      const std::string early = std::move(c->early_out);
      c->early_out = std::string();
      size_t written = 0;
      const int w = SSL_write_ex(ssl, early.data(), early.size(), &written);
      if (w != 1) Fail(c, w, "write");
    }
  }
  const size_t plain_before = plain.size();
  for (;;) {
    // Plain text is never longer than the records that carry it: room for
    // what is left of the input plus what OpenSSL has decrypted already.
    const size_t room = std::clamp<size_t>(c->in_left + SSL_pending(ssl), 512, 16384);
    const size_t at = plain.size();
    plain.resize(at + room);
    size_t got = 0;
    const int r = SSL_read_ex(ssl, plain.data() + at, room, &got);
    plain.resize(at + got);
    if (r == 1) continue;
    const int code = SSL_get_error(ssl, r);
    if (code == SSL_ERROR_WANT_READ) break;
    if (code == SSL_ERROR_ZERO_RETURN) {
      // The peer has finished: answer its close_notify with ours.
      c->peer_closed = true;
      if (!c->closing) {
        c->closing = true;
        SSL_shutdown(ssl);
      }
      return kCryptCarryOn;
    }
    Fail(c, r, "read");
  }
  return plain.size() > plain_before ? kCryptCarryOn : kCryptMoreInput;
}

int TZorTlsPlugin::DataToSend(uintptr_t& connection_id, const std::string& plain,
                              std::string& to_send) {
  TlsConnection* c = Connection(connection_id);
  if (plain.empty() || c->closing) return kCryptCarryOn;
  if (!SSL_is_init_finished(c->ssl)) {
    c->early_out += plain;
    return kCryptCarryOn;
  }
  CallBuffers call(c, nullptr, &to_send);
  // A record adds at most 5 header bytes, a 16-byte tag and a content type.
  constexpr size_t kRecordOverhead = 32;
  to_send.reserve(to_send.size() + plain.size() + (plain.size() / 16384 + 1) * kRecordOverhead);
  size_t written = 0;
  const int r = SSL_write_ex(c->ssl, plain.data(), plain.size(), &written);
  if (r != 1) Fail(c, r, "write");
  return kCryptCarryOn;
}

}  // namespace zor
