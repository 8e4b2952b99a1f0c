#include "zor/conn/event_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zor {
namespace {

using Handler = std::function<void(std::vector<std::string>& log)>;

// Two levels, as a class and the class derived from it add theirs.
struct BaseEvents : TZorEventLevel<BaseEvents, TZorEventTableHead> {
  Handler OnA;
  Handler OnB;
};
struct MoreEvents : TZorEventLevel<MoreEvents, BaseEvents> {
  Handler OnC;
};

// An object holding its events the way a component does.
struct Holder {
  TZorEventTablePtr events;
  TZorEventRef<BaseEvents, Handler> OnA() { return {events, &BaseEvents::OnA}; }
  TZorEventRef<BaseEvents, Handler> OnB() { return {events, &BaseEvents::OnB}; }
  TZorEventRef<MoreEvents, Handler> OnC() { return {events, &MoreEvents::OnC}; }
  std::string Fire() {
    std::vector<std::string> log;
    for (auto ref : {OnA(), OnB()})
      if (ref) ref.Get()(log);
    if (OnC()) OnC().Get()(log);
    std::string all;
    for (const std::string& s : log) all += s;
    return all;
  }
};

Handler Say(const std::string& text) {
  return [text](std::vector<std::string>& log) { log.push_back(text); };
}

// Whoever sets or clears an event, and whether before or after the copy, the
// other objects keep what they had: as if each event had been copied alone.
TEST(EventTableTest, AnEventSetOrClearedOnOneObjectStaysWithIt) {
  Holder listener;
  listener.OnA() = Say("a");
  listener.OnB() = Say("b");
  Holder first, second;
  first.events = listener.events;
  second.events = listener.events;
  EXPECT_TRUE(first.events.Shares(listener.events));

  first.OnA() = Say("A");      // set on a copy
  second.OnB() = nullptr;      // cleared on a copy
  listener.OnB() = Say("B!");  // set on the original after the copies
  EXPECT_EQ(listener.Fire(), "aB!");
  EXPECT_EQ(first.Fire(), "Ab");
  EXPECT_EQ(second.Fire(), "a");
  EXPECT_FALSE(first.events.Shares(listener.events));

  Holder third;
  third.events = listener.events;  // copied after the change: takes it
  EXPECT_EQ(third.Fire(), "aB!");
}

// A deeper event set on an object whose table holds only the lower level:
// the object's lower events stay, and the object it shared with reads the
// deeper one as not set.
TEST(EventTableTest, ADeeperEventKeepsTheLowerOnesAndLeavesTheSharerAlone) {
  Holder listener;
  listener.OnA() = Say("a");
  Holder copy;
  copy.events = listener.events;
  copy.OnC() = Say("c");
  EXPECT_EQ(copy.Fire(), "ac");
  EXPECT_EQ(listener.Fire(), "a");
  EXPECT_FALSE(static_cast<bool>(listener.OnC()));
  copy.OnB() = Say("b");  // now deep enough and its own: changed in place
  EXPECT_EQ(copy.Fire(), "abc");
  EXPECT_EQ(listener.Fire(), "a");
}

TEST(EventTableTest, ClearingAnEventThatNoTableHoldsMakesNone) {
  Holder none;
  none.OnC() = nullptr;
  Holder empty;
  EXPECT_TRUE(none.events.Shares(empty.events));  // both without a table
  none.OnA() = Say("a");
  none.OnC() = nullptr;  // deeper level, not held: still nothing to clear
  EXPECT_EQ(none.Fire(), "a");
}

// The last holder frees the table and with it the handlers' captures.
TEST(EventTableTest, TheLastHolderFreesTheHandlers) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    Holder listener;
    listener.OnA() = [token](std::vector<std::string>&) {};
    token.reset();
    auto copy = std::make_unique<Holder>();
    copy->events = listener.events;
    listener.OnA() = nullptr;  // the copy still holds the handler
    EXPECT_FALSE(watch.expired());
    copy.reset();
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace zor
