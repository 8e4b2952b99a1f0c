// Fuzz target: one server-side connection of the TLS plug-in, fed arbitrary
// bytes as raw input, before or after a real handshake with an OpenSSL
// client.
//
// Input: two bytes of settings, then the bytes.
//   [0] bit 0: first a real handshake (else the bytes are the client's first
//       flight), bit 1: after the handshake the bytes go out through the
//       client as application data, then the records are fed with one byte
//       of them flipped where [1] says (0: none), bit 2: the bytes are also
//       handed to DataToSend, bit 3: BeforeDisconnect at the end
//   [1] size of the pieces the input arrives in (0: whole)
// Whatever the bytes, an operation either works or throws EZorTlsError (the
// provider then closes the connection as lost), and once AfterDisconnect ran
// the plug-in holds nothing: anything else ends the run with a trap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tls/support/tls_peer.h"
#include "zor/tls/tls_plugin.h"

namespace zor {
namespace {

struct Setup {
  tls_test::TempFolder folder;
  TZorTlsPlugin plugin;
  Setup() {
    plugin.Certificates = {tls_test::MakeCertificate(folder, "fuzz", "localhost")};
    if (!plugin.Start().empty()) std::abort();
  }
};

Setup& Shared() {
  static Setup* setup = new Setup();  // lives for the run
  return *setup;
}

void FeedInPieces(tls_test::ServerSide& server, const std::string& bytes, size_t piece) {
  if (piece == 0) {
    server.Feed(bytes);
    return;
  }
  for (size_t at = 0; at < bytes.size(); at += piece) server.Feed(bytes.substr(at, piece));
}

void RunOne(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t mode = data[0];
  const size_t piece = data[1];
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  TZorTlsPlugin& plugin = Shared().plugin;
  {
    tls_test::ServerSide server(plugin);
    std::unique_ptr<tls_test::TestClient> client;
    try {
      if ((mode & 1) != 0) {
        client = std::make_unique<tls_test::TestClient>();
        if (!tls_test::Handshake(*client, server)) __builtin_trap();
      }
      if ((mode & 2) != 0 && client) {
        if (!bytes.empty()) client->Write(bytes);
        std::string records = client->Take();
        if (piece != 0 && !records.empty()) records[piece % records.size()] ^= 0x01;
        FeedInPieces(server, records, 0);
        // Untouched records must come through intact.
        if (piece == 0 && server.TakePlain() != bytes) __builtin_trap();
      } else {
        FeedInPieces(server, bytes, piece);
      }
      if ((mode & 4) != 0) server.Send(bytes);
      if ((mode & 8) != 0) server.Close();
    } catch (const EZorTlsError&) {
      // The connection is given up; the provider would close it as lost.
    }
  }
  if (plugin.ConnectionCount() != 0) __builtin_trap();
}

}  // namespace
}  // namespace zor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zor::RunOne(data, size);
  return 0;
}
