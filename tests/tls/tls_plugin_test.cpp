// The TLS plug-in against an OpenSSL client in memory: handshakes whole and
// byte by byte, application data split everywhere, close_notify, resumption,
// SNI, the start checks and reload, the faults a peer can send, connections
// abandoned at every step of the handshake, and many threads at once.
#include "zor/tls/tls_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tls/support/tls_peer.h"
#include "zor/log/log_files.h"

namespace zor {
namespace {

using tls_test::ClientOptions;
using tls_test::Handshake;
using tls_test::KeyKind;
using tls_test::MakeCertificate;
using tls_test::ServerSide;
using tls_test::TempFolder;
using tls_test::TestClient;

// Gives a test a plug-in already started on one self-signed pair for localhost. TearDown runs
// after the test body has returned, so the ServerSide objects local to that body have closed their
// connections by then, and a count above 0 means the plug-in kept one that was reported gone. A
// ServerSide made a member here would still be open at that check and fail it.
class TlsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair = MakeCertificate(folder, "server", "localhost");
    plugin.Certificates = {pair};
    ASSERT_EQ(plugin.Start(), "");
  }
  void TearDown() override { EXPECT_EQ(plugin.ConnectionCount(), 0u); }

  // A request out of the client, through the server, back as plain bytes.
  static std::string ThroughServer(TestClient& client, ServerSide& server,
                                   const std::string& plain) {
    // The records wait in the client until Take() moves them to the server. What the server writes
    // in return stays in its output and is not handed back here, so a caller who needs it must
    // take it separately.
    client.Write(plain);
    server.Feed(client.Take());
    return server.TakePlain();
  }
  static std::string ToClient(TestClient& client, ServerSide& server, const std::string& plain) {
    server.Send(plain);
    client.Give(server.TakeOut());
    return client.Read();
  }

  // Declared before the plug-in so that it is destroyed after it: the paths in pair point into
  // this folder and stay valid for as long as the plug-in lives, which the tests that call
  // Reload() need.
  TempFolder folder;
  TZorTlsCertificate pair;
  TZorTlsPlugin plugin;
};

struct VersionCase {
  const char* name;
  int version;
};
constexpr VersionCase kVersions[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};

TEST_F(TlsPluginTest, HandshakeWholeAndByteByByteThenDataBothWays) {
  for (const VersionCase& v : kVersions) {
    // Piece 0 hands over a whole flight in one Feed; piece 1 makes a Feed call per byte, so record
    // headers and handshake messages arrive cut at every place.
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(v.name) + (piece == 0 ? ", whole flights" : ", byte by byte"));
      TestClient client(ClientOptions().Only(v.version));
      ServerSide server(plugin);
      ASSERT_TRUE(Handshake(client, server, piece));
      EXPECT_EQ(SSL_version(client.Ssl()), v.version);
      EXPECT_EQ(client.Alpn(), "http/1.1");
      EXPECT_EQ(client.PeerCommonName(), "localhost");
      EXPECT_EQ(ThroughServer(client, server, "GET /TIME HTTP/1.1\r\n\r\n"),
                "GET /TIME HTTP/1.1\r\n\r\n");
      EXPECT_EQ(ToClient(client, server, "HTTP/1.1 200 OK\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
    }
  }
}

TEST_F(TlsPluginTest, HandshakeFeedReportsMoreInputUntilARequestComes) {
  TestClient client;
  ServerSide server(plugin);
  ASSERT_EQ(client.Step(), 0);
  const std::string hello = client.Take();
  // Stops one byte short: a hello of 200 bytes gets 199 one-byte feeds here, and the last byte is
  // fed apart below, because that one must set off the server's reply.
  for (size_t i = 0; i + 1 < hello.size(); ++i)
    ASSERT_EQ(server.Feed(hello.substr(i, 1)), kCryptMoreInput) << "byte " << i;
  EXPECT_TRUE(server.TakeOut().empty()) << "nothing goes out before the hello is whole";
  // The answer is still "more input" although the server now has a flight to send: the return
  // value speaks of plain bytes for the application, not of output waiting, so a caller must look
  // at the output after a Feed whatever it returns.
  EXPECT_EQ(server.Feed(hello.substr(hello.size() - 1)), kCryptMoreInput);
  EXPECT_FALSE(server.TakeOut().empty());
}

TEST_F(TlsPluginTest, ApplicationDataSplitAtEveryOffset) {
  // Small client records so that the stream holds several of them.
  TestClient client(ClientOptions().Fragment(512));
  ServerSide server(plugin);
  ASSERT_TRUE(Handshake(client, server));
  std::string message;
  // Numbered lines make lost, doubled or swapped pieces show up in the comparison. Ten lines of 8
  // bytes, ninety of 9 and forty-one of 10 give exactly 1300 bytes, which at 512 bytes a record
  // become three records of 512, 512 and 276.
  for (int i = 0; message.size() < 1300; ++i) message += "line " + std::to_string(i) + "\r\n";
  client.Write(message);
  const std::string records = client.Take();
  server.Feed(records);
  ASSERT_EQ(server.TakePlain(), message);
  // Records carry sequence numbers, so every split gets the message written
  // afresh; each time the stream has the same length.
  for (size_t cut = 0; cut <= records.size(); ++cut) {
    // The cuts at 0 and at the full length also hand the server an empty piece, which must neither
    // fail nor disturb the stream.
    client.Write(message);
    const std::string stream = client.Take();
    // The cut counts in offsets of the first stream. Were this one longer or shorter, the loop
    // would miss offsets or cut past the end.
    ASSERT_EQ(stream.size(), records.size());
    server.Feed(stream.substr(0, cut));
    server.Feed(stream.substr(cut));
    ASSERT_EQ(server.TakePlain(), message) << "split at " << cut;
  }
  // Reads whatever the server has queued up to now, so that the loop below begins with nothing
  // pending on either side.
  client.Give(server.TakeOut());
  client.Read();
  // Out: plain bytes handed over in two pieces split at every offset.
  const std::string answer(2000, 'x');
  // Steps of 7 keep the number of rounds down: the cuts run from 0, where the first piece is
  // empty, to 1995, where the second has 5 bytes. The client must read the same 2000 bytes however
  // they were handed over.
  for (size_t cut = 0; cut <= answer.size(); cut += 7) {
    server.Send(answer.substr(0, cut));
    server.Send(answer.substr(cut));
    client.Give(server.TakeOut());
    ASSERT_EQ(client.Read(), answer) << "split at " << cut;
  }
}

TEST_F(TlsPluginTest, PiecesOfSixteenThousandBytesBecomeOneRecordEach) {
  TestClient client;
  ServerSide server(plugin);
  ASSERT_TRUE(Handshake(client, server));
  // Empties the server's output first, since session tickets waiting there would come in front of
  // the data record and spoil the count below.
  client.Give(server.TakeOut());
  client.Read();
  server.Send(std::string(16000, 'f'));
  const std::string out = server.TakeOut();
  ASSERT_GE(out.size(), 5u);
  // 0x17 is the record type for application data; TLS 1.3 puts it on its encrypted records as
  // well.
  EXPECT_EQ(out[0], 0x17);
  // The header is 5 bytes: type, two of version, two of length with the high byte first. Without
  // padding, 16000 plain bytes under TLS 1.3 with a 16-byte tag give a length of 16017, or 0x3E91.
  // The casts matter for the 0x91, which a signed char would turn into a negative number.
  const size_t record =
      5 + ((static_cast<unsigned char>(out[3]) << 8) | static_cast<unsigned char>(out[4]));
  EXPECT_EQ(record, out.size()) << "one record";
  client.Give(out);
  EXPECT_EQ(client.Read().size(), 16000u);
}

TEST_F(TlsPluginTest, CloseNotifyBothWays) {
  for (const VersionCase& v : kVersions) {
    SCOPED_TRACE(v.name);
    {
      // Ours on BeforeDisconnect; later writes send nothing.
      TestClient client(ClientOptions().UpTo(v.version));
      ServerSide server(plugin);
      ASSERT_TRUE(Handshake(client, server));
      EXPECT_EQ(server.Close(), kCryptCarryOn);
      bool closed = false;
      client.Give(server.TakeOut());
      client.Read(&closed);
      EXPECT_TRUE(closed);
      // Writing after our close_notify is no error: the bytes are dropped without an exception, so
      // a reply that comes too late does no harm.
      server.Send("late");
      EXPECT_TRUE(server.TakeOut().empty());
      EXPECT_EQ(server.Close(), kCryptCarryOn);
      EXPECT_TRUE(server.TakeOut().empty()) << "one close_notify only";
    }
    {
      // The peer's is answered with ours; data after it ends the connection.
      TestClient client(ClientOptions().UpTo(v.version));
      ServerSide server(plugin);
      ASSERT_TRUE(Handshake(client, server));
      client.Write("last request");
      client.Shutdown();
      // The request and the close_notify arrive in one call. The plain bytes in front of the close
      // must still come out, and the call answers carry on instead of throwing.
      EXPECT_EQ(server.Feed(client.Take()), kCryptCarryOn);
      EXPECT_EQ(server.TakePlain(), "last request");
      bool closed = false;
      client.Give(server.TakeOut());
      client.Read(&closed);
      EXPECT_TRUE(closed);
      // The length is given because the literal holds a zero byte; built from the bare pointer,
      // the string would end after three bytes. It is a 5-byte header announcing one byte, then
      // that byte.
      EXPECT_THROW(server.Feed(std::string("\x17\x03\x03\x00\x01x", 6)), EZorTlsError);
    }
  }
}

TEST_F(TlsPluginTest, SessionsResumeAlsoAfterAReload) {
  for (const VersionCase& v : kVersions) {
    SCOPED_TRACE(v.name);
    // Lives outside the client's block because it is offered again by two later clients.
    SSL_SESSION* session = nullptr;
    {
      TestClient client(ClientOptions().Only(v.version));
      ServerSide server(plugin);
      ASSERT_TRUE(Handshake(client, server));
      // TLS 1.3 tickets come after the handshake, read with the first data.
      EXPECT_EQ(ToClient(client, server, "hi"), "hi");
      EXPECT_FALSE(SSL_session_reused(client.Ssl()));
      // Holds a reference of its own, so the session outlives the client that received it; the
      // SSL_SESSION_free below gives it back.
      session = client.Session();
      ASSERT_NE(session, nullptr);
      // Freed without a shutdown, OpenSSL would take the session for a bad one.
      client.Shutdown();
    }
    // The same session is offered in both rounds, first to the plug-in as it was and then after a
    // reload. The second succeeds just if tickets issued before the reload can still be opened
    // after it.
    for (bool reload : {false, true}) {
      if (reload) {
        ASSERT_EQ(plugin.Reload(), "");
      }
      TestClient client(ClientOptions().Only(v.version).Resume(session));
      ServerSide server(plugin);
      ASSERT_TRUE(Handshake(client, server));
      EXPECT_TRUE(SSL_session_reused(client.Ssl())) << (reload ? "after reload" : "");
      EXPECT_EQ(ThroughServer(client, server, "again"), "again");
      // Needed here as well, since the next round offers this session again.
      client.Shutdown();
    }
    SSL_SESSION_free(session);
  }
}

TEST_F(TlsPluginTest, TheServersOrderPutsAes128GcmFirstInBothVersions) {
  for (const VersionCase& v : kVersions) {
    SCOPED_TRACE(v.name);
    // The client puts AES-128-GCM last for both versions, so that suite being chosen shows that
    // the server's order decides. The ECDHE-ECDSA names fit the fixture's certificate, which has a
    // P-256 key by default.
    TestClient client(
        ClientOptions().Only(v.version).Ciphers("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-"
                                                "CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"));
    // TLS 1.3 suites have a list of their own in OpenSSL, which the cipher string above does not
    // touch.
    SSL_set_ciphersuites(
        client.Ssl(), "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
    ServerSide server(plugin);
    ASSERT_TRUE(Handshake(client, server));
    EXPECT_STREQ(SSL_get_cipher_name(client.Ssl()), v.version == TLS1_3_VERSION
                                                        ? "TLS_AES_128_GCM_SHA256"
                                                        : "ECDHE-ECDSA-AES128-GCM-SHA256");
  }
}

// Counts the session tickets a client receives.
void CountTickets(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                  void* arg) {
  (void)version;
  (void)ssl;
  // write_p is 0 for messages received. OpenSSL passes a handshake message with its type in the
  // first byte, hence the length check before that byte is read.
  if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_NEWSESSION_TICKET)
    ++*static_cast<int*>(arg);
}

TEST_F(TlsPluginTest, ResumptionIsByOneTicketPerConnectionAlone) {
  for (const VersionCase& v : kVersions) {
    SCOPED_TRACE(v.name);
    TestClient client(ClientOptions().Only(v.version));
    int tickets = 0;
    // Set before the handshake, because a TLS 1.2 ticket arrives within it.
    SSL_set_msg_callback(client.Ssl(), CountTickets);
    SSL_set_msg_callback_arg(client.Ssl(), &tickets);
    ServerSide server(plugin);
    ASSERT_TRUE(Handshake(client, server));
    // TLS 1.3 tickets are processed when the client reads, so the count is complete just after
    // this exchange.
    EXPECT_EQ(ToClient(client, server, "hi"), "hi");
    // An OpenSSL server left at its default sends two tickets after a full TLS 1.3 handshake,
    // which would make this 2.
    EXPECT_EQ(tickets, 1);
    client.Shutdown();
  }
  // A TLS 1.2 client that takes no tickets offers only its session id: the
  // server keeps no sessions, so it gets a full handshake again.
  SSL_SESSION* session = nullptr;
  // Round 0 has no session to offer and is there to obtain one; round 1 offers it and is the real
  // check.
  for (int round = 0; round < 2; ++round) {
    TestClient client(ClientOptions().Only(TLS1_2_VERSION).Resume(session));
    SSL_set_options(client.Ssl(), SSL_OP_NO_TICKET);
    ServerSide server(plugin);
    ASSERT_TRUE(Handshake(client, server));
    EXPECT_FALSE(SSL_session_reused(client.Ssl())) << "round " << round;
    EXPECT_EQ(ThroughServer(client, server, "full"), "full");
    client.Shutdown();
    // Taken in the first round alone, so there is one reference to free after the loop.
    if (session == nullptr) session = client.Session();
  }
  SSL_SESSION_free(session);
}

TEST_F(TlsPluginTest, SniPicksTheCertificateThatCoversTheName) {
  TempFolder more;
  // Replaces the fixture's pair and starts the running plug-in a second time. The order matters:
  // the first pair is the one served when no certificate covers the name.
  plugin.Certificates = {MakeCertificate(more, "alpha", "alpha.test"),
                         MakeCertificate(more, "beta", "beta.test")};
  ASSERT_EQ(plugin.Start(), "");
  // BETA.test shows that names match without regard to case, and gamma.test that an unknown name
  // gets the first pair instead of a refused handshake.
  const struct {
    const char* sni;
    const char* served;
  } cases[] = {{"", "alpha.test"},
               {"alpha.test", "alpha.test"},
               {"beta.test", "beta.test"},
               {"BETA.test", "beta.test"},
               {"gamma.test", "alpha.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SNI \"") + c.sni + "\"");
    TestClient client(ClientOptions().Sni(c.sni));
    ServerSide server(plugin);
    ASSERT_TRUE(Handshake(client, server));
    EXPECT_EQ(client.PeerCommonName(), c.served);
    EXPECT_EQ(ThroughServer(client, server, "x"), "x");
  }
}

TEST_F(TlsPluginTest, RefusesOldVersionsWeakSuitesAndOtherProtocols) {
  // Each client is limited so that it shares nothing usable with the server. The two cipher cases
  // must also stop at TLS 1.2: the list does not govern TLS 1.3, and a client free to use that
  // would connect.
  const struct {
    const char* name;
    ClientOptions options;
  } cases[] = {
      {"TLS 1.1", ClientOptions().UpTo(TLS1_1_VERSION)},
      {"TLS 1.0", ClientOptions().UpTo(TLS1_VERSION)},
      {"TLS 1.2 without forward secrecy",
       ClientOptions().UpTo(TLS1_2_VERSION).Ciphers("AES128-GCM-SHA256:AES256-SHA")},
      {"TLS 1.2 CBC only", ClientOptions().UpTo(TLS1_2_VERSION).Ciphers("ECDHE-ECDSA-AES128-SHA")},
      {"ALPN h2 only", ClientOptions().Alpn("h2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(c.options);
    ServerSide server(plugin);
    // The refusal comes up as an exception from Feed, which Handshake passes through.
    EXPECT_THROW(Handshake(client, server), EZorTlsError);
  }
  // A client offering h2 first gets http/1.1.
  TestClient client(ClientOptions().Alpn("h2,http/1.1"));
  ServerSide server(plugin);
  ASSERT_TRUE(Handshake(client, server));
  EXPECT_EQ(client.Alpn(), "http/1.1");
}

TEST_F(TlsPluginTest, FaultsEndTheConnectionWithTheReason) {
  // A handshake record header announcing 0x4801 bytes, that is 18433: one more than 16384 + 2048,
  // the largest encrypted record TLS 1.2 allows.
  std::string oversized("\x16\x03\x01\x48\x01", 5);
  oversized += std::string(0x4801, '\0');
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } before_handshake[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "http request"},
      {"garbage", std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8), ""},
      {"oversized record", oversized, ""},
  };
  for (const auto& c : before_handshake) {
    SCOPED_TRACE(c.name);
    ServerSide server(plugin);
    // Caught by hand so that the message can be checked too; an exception of another type still
    // fails the test.
    try {
      server.Feed(c.bytes);
      ADD_FAILURE() << "no error";
    } catch (const EZorTlsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // After the handshake: a record with one byte changed, and one too long.
  for (bool too_long : {false, true}) {
    SCOPED_TRACE(too_long ? "oversized application record" : "bad record");
    TestClient client;
    ServerSide server(plugin);
    ASSERT_TRUE(Handshake(client, server));
    std::string record;
    if (too_long) {
      // The header has the same excessive length as above, now on an application record, so the
      // length alone is reason to refuse it.
      record = std::string("\x17\x03\x03\x48\x01", 5) + std::string(0x4801, 'z');
    } else {
      client.Write("GET / HTTP/1.1\r\n\r\n");
      record = client.Take();
      // Flips one bit in the middle, past the 5-byte header, so that the authentication tag no
      // longer fits. For these 18 plain bytes, a TLS 1.3 record with a 16-byte tag has 5 + 18 + 1
      // + 16 = 40 bytes, and byte 20 is hit.
      record[record.size() / 2] ^= 0x20;
    }
    EXPECT_THROW(server.Feed(record), EZorTlsError);
    EXPECT_TRUE(server.TakePlain().empty());
    // Closing after a failure must be possible without an exception, as the disconnect path still
    // runs for such a connection.
    server.Close();
    EXPECT_TRUE(server.TakeOut().empty()) << "nothing after a fatal error";
  }
}

TEST_F(TlsPluginTest, AbandonedAtEveryStepOfTheHandshakeLeavesNothing) {
  for (const VersionCase& v : kVersions) {
    SCOPED_TRACE(v.name);
    // The client's whole side of a handshake, recorded once.
    std::vector<std::string> flights;
    {
      TestClient client(ClientOptions().UpTo(v.version));
      ServerSide server(plugin);
      // Ends when the client is done and has sent at least two flights, or when it has nothing
      // left to send. In TLS 1.2 the client still waits for the server's Finished after its second
      // flight, so one more round runs and leaves at the empty flight; the limit of 10 stops a
      // handshake that makes no progress.
      for (int round = 0; round < 10 && !(client.Done() && flights.size() > 1); ++round) {
        client.Step();
        std::string flight = client.Take();
        if (flight.empty()) break;
        server.Feed(flight);
        flights.push_back(flight);
        client.Give(server.TakeOut());
      }
      ASSERT_GE(flights.size(), 2u);
    }
    // A fresh client makes fresh randoms, so only the first flight can be
    // replayed byte for byte; later steps are reached by a real client that
    // stops after k bytes of its second flight.
    const std::string& hello = flights[0];
    // Runs from no bytes at all to the whole hello. The server object goes at the end of each
    // pass, and that is the abandonment being tested.
    for (size_t k = 0; k <= hello.size(); ++k) {
      ServerSide server(plugin);
      server.Feed(hello.substr(0, k));
    }
    for (size_t k = 0; k <= flights[1].size(); ++k) {
      TestClient client(ClientOptions().UpTo(v.version));
      ServerSide server(plugin);
      client.Step();
      server.Feed(client.Take());
      client.Give(server.TakeOut());
      client.Step();
      // substr cuts at the end of the string, so a k beyond this client's own flight hands over
      // the whole of it. With the whole flight the handshake is complete on the server's side, and
      // the connection goes right after.
      server.Feed(client.Take().substr(0, k));
    }
    EXPECT_EQ(plugin.ConnectionCount(), 0u);
  }
  // Connections the provider never reported as gone go with the plug-in.
  {
    // A plug-in of its own, because these connections are deliberately left open and would fail
    // the fixture's count in TearDown.
    TZorTlsPlugin other;
    other.Certificates = {pair};
    ASSERT_EQ(other.Start(), "");
    std::string out;
    for (int i = 0; i < 3; ++i) {
      uintptr_t id = 0;
      // Called directly, since a ServerSide would report the disconnect when it goes. The id is
      // forgotten after each pass, which leaves the plug-in as the one holder of the connection.
      other.AfterConnect(id, out, "127.0.0.1", false, true);
    }
    TestClient client;
    uintptr_t id = 0;
    other.AfterConnect(id, out, "127.0.0.1", false, true);
    client.Step();
    std::string plain;
    other.DataReceived(id, client.Take(), plain, out);
    // Three connections that got no bytes and one stopped after the client's first flight. The
    // plug-in is destroyed with all four still open.
    EXPECT_EQ(other.ConnectionCount(), 4u);
  }
}

TEST_F(TlsPluginTest, StartNamesTheFileAndTheReason) {
  TempFolder files;
  const TZorTlsCertificate other = MakeCertificate(files, "other", "other.test");
  const TZorTlsCertificate weak = MakeCertificate(files, "weak", "weak.test", KeyKind::kRsa1024);
  const std::string not_pem = files.File("not.pem");
  std::ofstream(not_pem) << "this is not a certificate\n";
  // file is the path the error line must quote, reason a part of its text. A pair that does not
  // match is blamed on the key file, a key that is too weak on the certificate file.
  const struct {
    const char* name;
    TZorTlsCertificate pair;
    std::string file;
    const char* reason;
  } cases[] = {
      {"missing certificate",
       {files.File("none.crt"), pair.KeyFile},
       files.File("none.crt"),
       "No such file or directory"},
      {"missing key",
       {pair.CertFile, files.File("none.key")},
       files.File("none.key"),
       "No such file or directory"},
      {"certificate not PEM", {not_pem, pair.KeyFile}, not_pem, "certificate file"},
      {"key not PEM", {pair.CertFile, not_pem}, not_pem, "key file"},
      {"mismatched pair", {pair.CertFile, other.KeyFile}, other.KeyFile, "does not match"},
      {"key too weak", weak, weak.CertFile, "too small"},
      {"a folder", {files.Path(), pair.KeyFile}, files.Path(), "certificate file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plug-in for each case, so that Started() below cannot be true from an earlier start.
    TZorTlsPlugin fresh;
    fresh.Certificates = {c.pair};
    const std::string line = fresh.Start();
    EXPECT_NE(line.find("\"" + c.file + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    // The reason must fit on one line, so text taken from the system or OpenSSL may not bring a
    // line break with it.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(fresh.Started());
    uintptr_t id = 0;
    std::string out;
    // After a failed start a connection is refused with an exception instead of being served
    // without TLS.
    EXPECT_THROW(fresh.AfterConnect(id, out, "", false, true), EZorTlsError);
  }
  // Root may read a file whatever its mode, so the missing permission can be tested as another
  // user alone.
  if (::geteuid() != 0) {
    ::chmod(other.KeyFile.c_str(), 0);
    TZorTlsPlugin fresh;
    fresh.Certificates = {other};
    EXPECT_NE(fresh.Start().find("Permission denied"), std::string::npos);
  }
  TZorTlsPlugin none;
  EXPECT_NE(none.Start(), "");
}

TEST_F(TlsPluginTest, ReloadServesTheNewPairToNewConnectionsAndKeepsOpenOnes) {
  // Opened before both reloads and used again at the end, to show that an open connection keeps
  // the certificate and keys it began with.
  TestClient before;
  ServerSide open(plugin);
  ASSERT_TRUE(Handshake(before, open));

  // A failed reload keeps the old pair and says why.
  plugin.Certificates = {{pair.CertFile, folder.File("gone.key")}};
  const std::string line = plugin.Reload();
  EXPECT_NE(line.find("gone.key"), std::string::npos) << line;
  {
    TestClient client;
    ServerSide server(plugin);
    ASSERT_TRUE(Handshake(client, server));
    EXPECT_EQ(client.PeerCommonName(), "localhost");
  }
  // The files change under the same names: new connections get the new pair.
  TempFolder next;
  const TZorTlsCertificate renewed = MakeCertificate(next, "server", "renewed.test");
  // Both files are replaced before Reload() is called; a reload between the two copies would find
  // a certificate and key that do not match.
  std::filesystem::copy_file(renewed.CertFile, pair.CertFile,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(renewed.KeyFile, pair.KeyFile,
                             std::filesystem::copy_options::overwrite_existing);
  // Puts the real key path back, which the failed attempt above had replaced with a missing one.
  plugin.Certificates = {pair};
  ASSERT_EQ(plugin.Reload(), "");
  {
    TestClient client;
    ServerSide server(plugin);
    ASSERT_TRUE(Handshake(client, server));
    EXPECT_EQ(client.PeerCommonName(), "renewed.test");
  }
  EXPECT_EQ(before.PeerCommonName(), "localhost");
  EXPECT_EQ(ThroughServer(before, open, "still here"), "still here");
  EXPECT_EQ(ToClient(before, open, "and back"), "and back");
}

TEST_F(TlsPluginTest, ManyConnectionsOnManyThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kEach = 12;
  // A failed connection is just not counted, so the sum at the end shows any loss. An exception
  // that left the thread's function would end the whole process instead.
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is taken by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even requests go up to TLS 1.3 and odd ones to TLS 1.2, six of each per thread, so both
        // versions run during the reloads.
        TestClient client(ClientOptions().UpTo((i % 2) != 0 ? TLS1_2_VERSION : TLS1_3_VERSION));
        ServerSide server(plugin);
        if (!Handshake(client, server)) continue;
        const std::string text = "thread " + std::to_string(t) + " request " + std::to_string(i);
        client.Write(text);
        server.Feed(client.Take());
        if (server.TakePlain() != text) continue;
        server.Send(text);
        client.Give(server.TakeOut());
        if (client.Read() == text) served.fetch_add(1);
      }
    });
  }
  // Reloads meanwhile, as a SIGHUP would.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plugin.Reload(), "");
  // Joined before the count is read and before the plug-in goes, as the threads use both.
  for (std::thread& t : threads) t.join();
  // 6 threads with 12 connections each: 72, with none lost to a reload.
  EXPECT_EQ(served.load(), kThreads * kEach);
}

}  // namespace
}  // namespace zor
