/*
 * Provides both ends of a TLS connection in memory, without sockets, and the throwaway
 * certificates for them. The client is an OpenSSL connection that reads and writes two memory
 * BIOs; the server end passes bytes to the plugin and collects what the plugin wants sent.
 * Handshake carries bytes between the two, and after it a test does so itself with Take, Feed,
 * TakeOut and Give. Nothing moves on its own: output stays buffered until it is taken and given to
 * the other side.
 */
#include "tls/support/tls_peer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zor::tls_test {

TempFolder::TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zor-tls-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempFolder::~TempFolder() {
  // The error_code overload keeps remove_all from throwing out of the destructor; a folder that
  // cannot be removed stays behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Writes cert if it is given, otherwise key, without a passphrase. The file is closed before the
// result is checked, so a failed write does not leak the handle.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const int ok = cert != nullptr
                     ? PEM_write_X509(f, cert)
                     : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  if (ok != 1) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TZorTlsCertificate MakeCertificate(const TempFolder& folder, const std::string& stem,
                                   const std::string& host, KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::kEcdsaP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(1024);
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test key");
  // Rising serials keep the certificates of one process distinct, even for the same host.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // The version field counts from zero: 2 means X.509 v3, which the extension below requires.
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // name points into the certificate, so adding an entry edits the subject directly. Using it as
  // issuer too makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + host;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) throw std::runtime_error("cannot add the test name");
  // X509_add_ext stores a copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing follows all the setters, because the signature covers the fields they fill.
  X509_sign(cert, key, EVP_sha256());
  TZorTlsCertificate pair{folder.File(stem + ".crt"), folder.File(stem + ".key")};
  WritePem(pair.CertFile, cert, nullptr);
  WritePem(pair.KeyFile, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

// ---------------------------------------------------------------------------

TestClient::TestClient(const ClientOptions& options) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, options.min_version);
  SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  // Old versions only at level 0 on the client side, so that the refusal
  // tested is the server's.
  if (options.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);
  // This list governs suites up to TLS 1.2; those of TLS 1.3 are configured separately and stay at
  // their defaults.
  if (!options.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, options.ciphers.c_str());
  // No client cache: freeing a client without a shutdown would mark its
  // cached session, the one a test resumes with, as not resumable.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  ssl_ = SSL_new(ctx_);
  if (!options.alpn.empty()) {
    // ALPN wants each name preceded by a length byte: "h2,http/1.1" becomes 2, "h2", 8,
    // "http/1.1".
    std::string wire;
    size_t start = 0;
    while (start <= options.alpn.size()) {
      size_t end = options.alpn.find(',', start);
      if (end == std::string::npos) end = options.alpn.size();
      wire += static_cast<char>(end - start);
      wire += options.alpn.substr(start, end - start);
      start = end + 1;
    }
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (!options.server_name.empty()) SSL_set_tlsext_host_name(ssl_, options.server_name.c_str());
  if (options.session != nullptr) SSL_set_session(ssl_, options.session);
  if (options.max_fragment > 0) SSL_set_max_send_fragment(ssl_, options.max_fragment);
  from_server_ = BIO_new(BIO_s_mem());
  to_server_ = BIO_new(BIO_s_mem());
  // With -1 an empty BIO reports "try again" instead of end of file, which Step and Read then see
  // as SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(from_server_, -1);
  // ssl_ takes ownership of both BIOs here, so the destructor does not free them itself.
  SSL_set_bio(ssl_, from_server_, to_server_);
  SSL_set_connect_state(ssl_);
}

TestClient::~TestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

// Answers 1 when the handshake is complete, 0 when it needs more bytes from the server and -1 when
// it failed. The error queue is cleared only after SSL_get_error, which consults it; leftovers
// could distort the result of a later call.
int TestClient::Step() {
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return 1;
  const int code = SSL_get_error(ssl_, r);
  ERR_clear_error();
  return code == SSL_ERROR_WANT_READ ? 0 : -1;
}

std::string TestClient::Take() {
  std::string bytes;
  char buf[16384];
  int n;
  while ((n = BIO_read(to_server_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  return bytes;
}

void TestClient::Give(const std::string& bytes) {
  if (!bytes.empty()) BIO_write(from_server_, bytes.data(), static_cast<int>(bytes.size()));
}

// The encrypted record stays in to_server_ until Take fetches it.
void TestClient::Write(const std::string& plain) {
  size_t written = 0;
  if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1)
    throw std::runtime_error("client write failed");
}

// Decrypts everything given so far and returns when the input runs dry or the server has sent its
// close notification; only the latter sets closed. Any other error throws, and text already
// decrypted in that call is lost.
std::string TestClient::Read(bool* closed) {
  std::string plain;
  char buf[16384];
  size_t n = 0;
  if (closed != nullptr) *closed = false;
  for (;;) {
    const int r = SSL_read_ex(ssl_, buf, sizeof buf, &n);
    if (r == 1) {
      plain.append(buf, n);
      continue;
    }
    const int code = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (code == SSL_ERROR_ZERO_RETURN && closed != nullptr) *closed = true;
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_ZERO_RETURN)
      throw std::runtime_error("client read failed");
    return plain;
  }
}

std::string TestClient::Alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  // len stays 0 when no protocol was agreed, which gives an empty string.
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string TestClient::PeerCommonName() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  char cn[256] = {0};
  // A name longer than 255 characters is cut to fit; without a common name the zeroed buffer
  // yields an empty string.
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

// ---------------------------------------------------------------------------

ServerSide::ServerSide(TZorTlsPlugin& plugin) : plugin_(plugin) {
  std::string to_send;
  plugin_.AfterConnect(id_, to_send, "127.0.0.1", false, true);
  out_ += to_send;
}

// Runs even if a test has called Disconnect itself, so the plugin can get AfterDisconnect twice
// for one id.
ServerSide::~ServerSide() { Disconnect(); }

// Decrypted text gathers in plain_ and the plugin's answer in out_, until TakePlain and TakeOut
// fetch them. Send and Close queue their output in out_ the same way.
int ServerSide::Feed(const std::string& bytes) {
  std::string to_send;
  const int r = plugin_.DataReceived(id_, bytes, plain_, to_send);
  out_ += to_send;
  return r;
}

int ServerSide::Send(const std::string& plain) {
  std::string to_send;
  const int r = plugin_.DataToSend(id_, plain, to_send);
  out_ += to_send;
  return r;
}

int ServerSide::Close() {
  std::string to_send;
  const int r = plugin_.BeforeDisconnect(id_, to_send);
  out_ += to_send;
  return r;
}

void ServerSide::Disconnect() { plugin_.AfterDisconnect(id_); }

// The exchange leaves the buffer empty, so the same bytes are not handed out twice.
std::string ServerSide::TakeOut() { return std::exchange(out_, std::string()); }
std::string ServerSide::TakePlain() { return std::exchange(plain_, std::string()); }

bool Handshake(TestClient& client, ServerSide& server, size_t piece) {
  for (int round = 0; round < 20; ++round) {
    const int step = client.Step();
    if (step < 0) return false;
    const std::string flight = client.Take();
    if (flight.empty() && step == 1) {
      // The client is done; the server is once it has taken the last flight.
      return true;
    }
    if (piece == 0) {
      server.Feed(flight);
    } else {
      // Cuts the flight into pieces to test reassembly: 500 bytes with piece 200 arrive as 200,
      // 200 and 100. An empty flight feeds nothing here, whereas the branch above passes it on as
      // an empty string.
      for (size_t at = 0; at < flight.size(); at += piece) server.Feed(flight.substr(at, piece));
    }
    client.Give(server.TakeOut());
  }
  return false;
}

}  // namespace zor::tls_test
