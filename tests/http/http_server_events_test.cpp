#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zor/datasrv/data_server.h"
#include "zor/http/http_server.h"

namespace zor {
namespace {

// A data server of its own class, for a copy between classes.
class PlainDataServer : public TZorDataServer {
 public:
  TZorConnectionProvider* CreateProvider() override { return nullptr; }
  void Flush() override {}
  void WriteHeader(bool) override {}
  void WriteHeader(const std::string&, bool) override {}
};

// Components: a copy of the same class shares its listener's table; a copy
// between classes takes the events one by one.
TEST(EventTableTest, CopyFromSharesWithinAClassAndCopiesBetweenClasses) {
  std::vector<std::string> log;
  TZorHttpServer listener;
  listener.OnConnect() = [&log](TZorConnection*) { log.push_back("connect"); };
  listener.OnRequestAccepted() = [&log](TZorConnection*) { log.push_back("accepted"); };
  listener.OnInvalidRequest() = [&log](TZorConnection*) { log.push_back("invalid"); };

  TZorHttpServer same;
  same.CopyFrom(listener);
  EXPECT_TRUE(same.SharesEvents(listener));

  PlainDataServer other;
  other.CopyFrom(listener);
  EXPECT_FALSE(other.SharesEvents(listener));
  ASSERT_TRUE(other.OnConnect());
  ASSERT_TRUE(other.OnRequestAccepted());
  other.OnConnect().Get()(&other);
  other.OnRequestAccepted().Get()(&other);
  EXPECT_EQ(log, (std::vector<std::string>{"connect", "accepted"}));

  // The listener's own events are not taken.
  listener.OnListenLost() = [](TZorConnection*) {};
  TZorHttpServer later;
  later.CopyFrom(listener);
  EXPECT_FALSE(static_cast<bool>(later.OnListenLost()));
  EXPECT_TRUE(static_cast<bool>(later.OnInvalidRequest()));
}

// An object's first table is made deep enough for all its class's events:
// setting a deeper one inside a running handler must not free the handler.
TEST(EventTableTest, ADeeperEventSetInsideAHandlerLeavesTheHandlerAlive) {
  TZorHttpServer server;
  server.OnConnect() = [&server, text = std::string(40, 'c')](TZorConnection*) {
    server.OnInvalidRequest() = [](TZorConnection*) {};
    EXPECT_EQ(text, std::string(40, 'c'));  // the capture is still there
  };
  server.OnConnect().Get()(&server);
  EXPECT_TRUE(static_cast<bool>(server.OnInvalidRequest()));
}

}  // namespace
}  // namespace zor
