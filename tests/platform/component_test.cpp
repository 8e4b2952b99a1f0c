#include "zor/platform/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor {
namespace {

// Records every notification it gets and clears its reference to a removed
// component, as components that name another do.
class Watcher : public TZorComponent {
  ZOR_COMPONENT(Watcher)
 public:
  explicit Watcher(TZorComponent* owner = nullptr, std::vector<std::string>* log = nullptr)
      : TZorComponent(owner), log_(log) {}
  ~Watcher() override {
    if (log_) log_->push_back("~" + Name());
  }
  void SetRef(TZorComponent* ref) {
    if (ref_) ref_->RemoveFreeNotification(this);
    ref_ = ref;
    if (ref_) ref_->FreeNotification(this);
  }
  TZorComponent* ref() const { return ref_; }
  int removals = 0;

 protected:
  void Notification(TZorComponent* c, TOperation op) override {
    TZorComponent::Notification(c, op);
    if (op != TOperation::kRemove) return;
    ++removals;
    if (c == ref_) SetRef(nullptr);
  }

 private:
  std::vector<std::string>* log_;
  TZorComponent* ref_ = nullptr;
};

TEST(TZorComponent, OwnerDestroysWhatItOwnsLastFirst) {
  std::vector<std::string> log;
  auto* owner = new Watcher(nullptr, &log);
  owner->SetName("owner");
  for (const char* n : {"a", "b", "c"}) (new Watcher(owner, &log))->SetName(n);
  EXPECT_EQ(owner->ComponentCount(), 3);
  EXPECT_EQ(owner->FindComponent("B"), owner->Components(1));
  EXPECT_EQ(owner->Components(3), nullptr);
  EXPECT_EQ(owner->Components(-1), nullptr);
  delete owner;
  EXPECT_EQ(log, (std::vector<std::string>{"~owner", "~c", "~b", "~a"}));
}

TEST(TZorComponent, ComponentDestroyedFirstLeavesItsOwner) {
  Watcher owner;
  auto* a = new Watcher(&owner);
  auto* b = new Watcher(&owner);
  delete a;
  ASSERT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.Components(0), b);
  // Ownership handed over: the new owner destroys it, the old one forgets it.
  Watcher other;
  other.InsertComponent(b);
  EXPECT_EQ(owner.ComponentCount(), 0);
  EXPECT_EQ(b->Owner(), &other);
}

TEST(TZorComponent, RemovalClearsReferencesOfSiblingsAndLinkedComponents) {
  Watcher form;
  auto* server = new Watcher(&form);
  auto* sibling = new Watcher(&form);
  Watcher stranger;  // another owner tree: told only through the link
  sibling->SetRef(server);
  stranger.SetRef(server);
  delete server;
  EXPECT_EQ(sibling->ref(), nullptr);
  EXPECT_EQ(stranger.ref(), nullptr);
  EXPECT_EQ(stranger.removals, 1);
}

TEST(TZorComponent, ReferrerGoingFirstIsNotToldLater) {
  Watcher server;
  {
    Watcher referrer;
    referrer.SetRef(&server);
  }
  // The link went with the referrer: destroying the server must not reach it
  // (ASan reports a use after free otherwise).
}

TEST(TZorComponent, VirtualConstructorMakesTheSameClass) {
  Watcher w;
  TZorComponent* base = &w;
  TZorComponent* copy = base->NewInstance(nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(dynamic_cast<Watcher*>(copy), nullptr);
  EXPECT_STREQ(copy->ClassName(), "Watcher");
  EXPECT_EQ(copy->Owner(), nullptr);
  delete copy;
  TZorComponent plain;
  EXPECT_EQ(plain.NewInstance(nullptr), nullptr);
}

}  // namespace
}  // namespace zor
