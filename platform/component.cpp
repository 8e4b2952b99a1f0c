#include "platform/component.h"

#include <algorithm>
#include <mutex>

namespace zor {
namespace {

// One lock for every free-notification link: links are made and undone
// rarely (set-up, tear-down, a per-connection copy taking a plug-in), and a
// single lock cannot deadlock between the two ends of a link.
std::mutex& LinkLock() {
  static std::mutex lock;
  return lock;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

void Erase(std::vector<TZorComponent*>& list, TZorComponent* c) {
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
}

}  // namespace

TZorComponent::TZorComponent(TZorComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TZorComponent::~TZorComponent() {
  try {
    BeginDestroy();
    DestroyComponents();
    // The owner was told by BeginDestroy; only leave its list here.
    if (owner_) {
      Erase(owner_->components_, this);
      owner_ = nullptr;
    }
  } catch (...) {
    // A notification handler raised; the component goes all the same.
  }
}

TZorComponent* TZorComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) return nullptr;
  return components_[static_cast<size_t>(index)];
}

TZorComponent* TZorComponent::FindComponent(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (TZorComponent* c : components_)
    if (SameName(c->name_, name)) return c;
  return nullptr;
}

void TZorComponent::InsertComponent(TZorComponent* component) {
  if (!component || component == this || component->owner_ == this) return;
  if (component->owner_) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
  Notification(component, TOperation::kInsert);
}

void TZorComponent::RemoveComponent(TZorComponent* component) {
  if (!component || component->owner_ != this) return;
  Notification(component, TOperation::kRemove);
  Erase(components_, component);
  component->owner_ = nullptr;
}

void TZorComponent::DestroyComponents() {
  while (!components_.empty()) {
    TZorComponent* last = components_.back();
    // The child removes itself from this list (RemoveComponent) when it goes;
    // take it out first so a child whose destructor failed cannot loop here.
    components_.pop_back();
    last->owner_ = nullptr;
    Notification(last, TOperation::kRemove);
    delete last;
  }
}

void TZorComponent::FreeNotification(TZorComponent* component) {
  if (!component || component == this) return;
  std::lock_guard<std::mutex> guard(LinkLock());
  if (std::find(free_links_.begin(), free_links_.end(), component) == free_links_.end()) {
    free_links_.push_back(component);
    component->free_links_.push_back(this);
  }
}

void TZorComponent::RemoveFreeNotification(TZorComponent* component) {
  if (!component || component == this) return;
  std::lock_guard<std::mutex> guard(LinkLock());
  Erase(free_links_, component);
  Erase(component->free_links_, this);
}

TZorComponent* TZorComponent::NewInstance(TZorComponent*) const { return nullptr; }

void TZorComponent::Notification(TZorComponent* component, TOperation operation) {
  if (operation == TOperation::kRemove) RemoveFreeNotification(component);
  Broadcast(component, operation);
}

void TZorComponent::Broadcast(TZorComponent* component, TOperation operation) {
  // A handler may destroy or detach siblings; walk a snapshot and skip those
  // that left meanwhile.
  std::vector<TZorComponent*> snapshot = components_;
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    TZorComponent* c = *it;
    if (c == component) continue;
    if (std::find(components_.begin(), components_.end(), c) == components_.end()) continue;
    c->Notification(component, operation);
  }
}

void TZorComponent::BeginDestroy() {
  if (destroying_) return;
  destroying_ = true;
  std::vector<TZorComponent*> linked;
  {
    std::lock_guard<std::mutex> guard(LinkLock());
    linked.swap(free_links_);
    for (TZorComponent* c : linked) Erase(c->free_links_, this);
  }
  for (TZorComponent* c : linked) c->Notification(this, TOperation::kRemove);
  if (owner_ && !owner_->destroying_) owner_->Notification(this, TOperation::kRemove);
}

}  // namespace zor
