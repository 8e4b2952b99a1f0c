// OpenSSL's allocations through the per-thread cache: freed blocks come back
// to the next allocation of their size on the thread, blocks keep their
// contents through realloc, and handshakes and data run over it. The cache
// must be set before OpenSSL's first allocation, so each test needs a
// process of its own (as ctest runs them); run otherwise, it is skipped.
#include "zor/tls/tls_memory.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tls/support/tls_peer.h"
#include "zor/tls/tls_plugin.h"

namespace zor {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool Installed() {
  const bool used = UseTlsThreadCache();
  if (kSanitized) {
    EXPECT_FALSE(used) << "sanitizer builds keep every block visible";
  }
  return used;
}

TEST(TlsThreadCacheTest, BlocksComeBackBySizeAndKeepTheirBytes) {
  if (!Installed()) GTEST_SKIP() << "sanitizer build, or OpenSSL allocated before";
  EXPECT_EQ(OPENSSL_malloc(0), nullptr);
  // A burst of one size, freed and asked for again: the same blocks.
  std::vector<void*> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(OPENSSL_malloc(200));
  std::vector<void*> again;
  for (void* p : burst) OPENSSL_free(p);
  for (int i = 0; i < 20; ++i) again.push_back(OPENSSL_malloc(200));
  std::sort(burst.begin(), burst.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, burst);
  for (void* p : again) OPENSSL_free(p);
  // A cached block serves every request of its step, and no larger one.
  void* small = OPENSSL_malloc(24);
  OPENSSL_free(small);
  EXPECT_EQ(OPENSSL_malloc(17), small);
  void* bigger = OPENSSL_malloc(41);
  EXPECT_NE(bigger, small);
  std::memset(bigger, 'x', 41);
  OPENSSL_free(bigger);
  OPENSSL_free(small);
  // Grown out of the cached sizes and shrunk back, the bytes stay.
  auto* text = static_cast<char*>(OPENSSL_malloc(100));
  std::memset(text, 'a', 100);
  text = static_cast<char*>(OPENSSL_realloc(text, 5000));
  std::memset(text + 100, 'b', 4900);
  text = static_cast<char*>(OPENSSL_realloc(text, 150));
  EXPECT_EQ(std::string(text, 150), std::string(100, 'a') + std::string(50, 'b'));
  OPENSSL_free(text);
  EXPECT_EQ(OPENSSL_realloc(OPENSSL_malloc(10), 0), nullptr);
  // Blocks freed on a thread that then ends are given back with its cache;
  // blocks made on one thread and freed on another go to the freer's.
  std::vector<void*> handed;
  for (int i = 0; i < 100; ++i) handed.push_back(OPENSSL_malloc(64 + i * 8));
  std::thread([&] {
    for (void* p : handed) OPENSSL_free(p);
    for (int i = 0; i < 100; ++i) OPENSSL_free(OPENSSL_malloc(64 + i * 8));
  }).join();
}

TEST(TlsThreadCacheTest, HandshakesAndDataRunOverIt) {
  if (!Installed()) GTEST_SKIP() << "sanitizer build, or OpenSSL allocated before";
  tls_test::TempFolder folder;
  TZorTlsPlugin plugin;
  plugin.Certificates = {tls_test::MakeCertificate(folder, "server", "localhost")};
  ASSERT_EQ(plugin.Start(), "");
  const std::string request(20000, 'q');
  for (int i = 0; i < 20; ++i) {
    tls_test::TestClient client;
    tls_test::ServerSide server(plugin);
    ASSERT_TRUE(tls_test::Handshake(client, server));
    client.Write(request);
    server.Feed(client.Take());
    ASSERT_EQ(server.TakePlain(), request);
  }
  EXPECT_EQ(plugin.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace zor
