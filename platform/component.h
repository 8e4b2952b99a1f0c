// The component base: owner and name, an owner destroying what it owns, the
// removal notification, and the virtual constructor.
//
// Ownership: a component created with an owner is owned by it; the owner
// destroys it (last inserted first) when it goes itself, unless the component
// was destroyed before, in which case it left its owner's list on its own.
// A component without an owner belongs to whoever created it.
//
// Removal notification: when a component goes away it calls
// Notification(itself, kRemove) on
//   - every component it was linked with by FreeNotification (both ways), and
//   - its owner, whose base Notification passes it on to all it owns.
// A component that refers to another (a provider's Server, an HTTP server's
// CryptPlugin, ...) overrides Notification and clears the reference through
// its setter. Only the identity of the going component may be used there: its
// derived parts may already be destroyed.
//
// Threads: owner lists and names belong to the thread that builds and destroys
// the component tree (the main thread). FreeNotification and
// RemoveFreeNotification may be called from any thread (the links are kept
// under one lock); a component must not be destroyed while another thread
// still links or unlinks it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zor {

class TZorComponent;

enum class TOperation { kInsert, kRemove };

class TZorComponent {
 public:
  explicit TZorComponent(TZorComponent* owner = nullptr);
  // Notifies those that refer to this component, destroys what it owns and
  // leaves its owner. Never throws.
  virtual ~TZorComponent();
  TZorComponent(const TZorComponent&) = delete;
  TZorComponent& operator=(const TZorComponent&) = delete;

  TZorComponent* Owner() const { return owner_; }
  const std::string& Name() const;
  void SetName(const std::string& name);

  int ComponentCount() const { return parts_ ? static_cast<int>(parts_->components.size()) : 0; }
  // The owned component at index, or nullptr outside 0 .. ComponentCount()-1.
  TZorComponent* Components(int index) const;
  // The first owned component of that name, compared by ASCII upper-casing.
  TZorComponent* FindComponent(std::string_view name) const;

  // Takes ownership of component (leaving its former owner first).
  void InsertComponent(TZorComponent* component);
  // Gives up ownership of component; the caller owns it afterwards.
  void RemoveComponent(TZorComponent* component);
  // Destroys every owned component now, last inserted first.
  void DestroyComponents();

  // Links this component and component so that each is told when the other
  // goes away. Any thread. Linking twice is the same as once.
  void FreeNotification(TZorComponent* component);
  // Undoes FreeNotification. Any thread.
  void RemoveFreeNotification(TZorComponent* component);

  // True once the component has begun to go away.
  bool Destroying() const { return destroying_; }

  // The virtual constructor: a new object of this component's own class with
  // the given owner (owned by it, or by the caller when owner is nullptr).
  // Classes declare it with ZOR_COMPONENT; the base answers nullptr, so a
  // caller can tell a class that cannot copy itself.
  virtual TZorComponent* NewInstance(TZorComponent* owner) const;
  virtual const char* ClassName() const { return "TZorComponent"; }

 protected:
  // Told when component is inserted into or removed from the owner tree, or
  // goes away while linked by FreeNotification. The base passes it on to the
  // owned components. Overrides call the base.
  virtual void Notification(TZorComponent* component, TOperation operation);

  // Starts going away: sends the removal notifications now, while the derived
  // parts of this object are still alive. A derived destructor whose
  // referrers must still see it whole calls this first; the base destructor
  // calls it otherwise. Runs once.
  void BeginDestroy();

 private:
  void Broadcast(TZorComponent* component, TOperation operation);

  // The name and the owned components, made when first set: most components
  // (every per-connection copy) have neither.
  struct Parts {
    std::string name;
    std::vector<TZorComponent*> components;
  };
  Parts& MakeParts();
  using Links = std::vector<TZorComponent*>;

  TZorComponent* owner_ = nullptr;
  std::unique_ptr<Parts> parts_;
  // Made on the first link; guarded by the process-wide link lock
  // (component.cpp).
  std::unique_ptr<Links> free_links_;
  bool destroying_ = false;
};

// Declares the class name of a component class (abstract ones included).
#define ZOR_CLASS_NAME(Class)                               \
 public:                                                    \
  const char* ClassName() const override { return #Class; } \
                                                            \
 private:

// Declares the virtual constructor and the class name of a concrete component
// class whose constructor takes (TZorComponent* owner).
#define ZOR_COMPONENT(Class)                                                      \
 public:                                                                          \
  ::zor::TZorComponent* NewInstance(::zor::TZorComponent* owner) const override { \
    return new Class(owner);                                                      \
  }                                                                               \
  const char* ClassName() const override { return #Class; }                       \
                                                                                  \
 private:

}  // namespace zor
