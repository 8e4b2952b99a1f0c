// What an idle TLS connection keeps: OpenSSL's allocations are counted from
// the start of the process (each test runs in a process of its own), and a
// connection that has served a request and its reply must have given its
// record buffers back.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tls/support/tls_peer.h"
#include "zor/tls/tls_plugin.h"

namespace zor {
namespace {

using tls_test::ClientOptions;
using tls_test::Handshake;
using tls_test::MakeCertificate;
using tls_test::ServerSide;
using tls_test::TempFolder;
using tls_test::TestClient;

// Bytes OpenSSL holds now, the size of each block kept in front of it.
std::atomic<int64_t> live_bytes{0};
constexpr size_t kHeader = 16;  // keeps the blocks 16-byte aligned

void* CountedMalloc(size_t n, const char* file, int line) {
  (void)file;
  (void)line;
  auto* base = static_cast<char*>(std::malloc(n + kHeader));
  if (base == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(base) = n;
  live_bytes += static_cast<int64_t>(n);
  return base + kHeader;
}

void CountedFree(void* block, const char* file, int line) {
  (void)file;
  (void)line;
  if (block == nullptr) return;
  char* base = static_cast<char*>(block) - kHeader;
  live_bytes -= static_cast<int64_t>(*reinterpret_cast<size_t*>(base));
  std::free(base);
}

void* CountedRealloc(void* block, size_t n, const char* file, int line) {
  if (block == nullptr) return CountedMalloc(n, file, line);
  if (n == 0) {
    CountedFree(block, file, line);
    return nullptr;
  }
  char* base = static_cast<char*>(block) - kHeader;
  const size_t before = *reinterpret_cast<size_t*>(base);
  auto* moved = static_cast<char*>(std::realloc(base, n + kHeader));
  if (moved == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(moved) = n;
  live_bytes += static_cast<int64_t>(n) - static_cast<int64_t>(before);
  return moved + kHeader;
}

// Only possible before OpenSSL's first allocation: set while the program's
// statics are made.
const bool counting = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

// A record buffer is a full record and more (16 KB and its overhead); an idle
// connection that kept either would be past this. What an idle connection
// does keep, about 13 KB with OpenSSL 3.0, is the SSL object with its
// session, keys and handshake digest.
constexpr int64_t kIdleBudget = 16 * 1024;

struct VersionCase {
  const char* name;
  int version;
};

TEST(TlsPluginMemoryTest, IdleConnectionsKeepNoRecordBuffers) {
  if (!counting) GTEST_SKIP() << "OpenSSL allocated before the counters were set";
  // Another test of the same process may have put its own functions in.
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_realloc_fn r = nullptr;
  CRYPTO_free_fn f = nullptr;
  CRYPTO_get_mem_functions(&m, &r, &f);
  if (m != CountedMalloc) GTEST_SKIP() << "OpenSSL allocates through other functions now";
  TempFolder folder;
  TZorTlsPlugin plugin;
  plugin.Certificates = {MakeCertificate(folder, "server", "localhost")};
  ASSERT_EQ(plugin.Start(), "");
  // A full-size request and reply, so that both buffers were needed whole.
  const std::string request(16000, 'q');
  const std::string reply(16000, 'r');
  auto serve = [&](ServerSide& server, int version) {
    TestClient client(ClientOptions().Only(version));
    ASSERT_TRUE(Handshake(client, server));
    client.Write(request);
    server.Feed(client.Take());
    ASSERT_EQ(server.TakePlain(), request);
    server.Send(reply);
    client.Give(server.TakeOut());
    ASSERT_EQ(client.Read(), reply);
  };
  for (const VersionCase& v :
       {VersionCase{"TLS 1.3", TLS1_3_VERSION}, VersionCase{"TLS 1.2", TLS1_2_VERSION}}) {
    SCOPED_TRACE(v.name);
    {
      // OpenSSL's own first-use state (method caches, random generators).
      ServerSide first(plugin);
      serve(first, v.version);
    }
    constexpr int kIdle = 16;
    const int64_t before = live_bytes.load();
    std::vector<std::unique_ptr<ServerSide>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<ServerSide>(plugin));
      serve(*idle.back(), v.version);
    }
    const int64_t per_connection = (live_bytes.load() - before) / kIdle;
    RecordProperty(std::string("idle_bytes_") + (v.version == TLS1_3_VERSION ? "tls13" : "tls12"),
                   std::to_string(per_connection));
    EXPECT_GT(per_connection, 0);
    EXPECT_LT(per_connection, kIdleBudget);
    idle.clear();
  }
  EXPECT_EQ(plugin.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace zor
