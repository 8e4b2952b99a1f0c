#include "zor/platform/component.h"

#include <algorithm>
#include <mutex>

#include "zor/platform/ascii_text.h"

namespace zor {
namespace {

// One lock for every free-notification link: links are made and undone
// rarely (set-up, tear-down, a per-connection copy taking a plug-in), and a
// single lock cannot deadlock between the two ends of a link.
std::mutex& LinkLock() {
  static std::mutex lock;
  return lock;
}

void Erase(std::vector<TZorComponent*>& list, TZorComponent* c) {
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
}

}  // namespace

TZorComponent::TZorComponent(TZorComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

const std::string& TZorComponent::Name() const {
  static const std::string kNone;
  return parts_ ? parts_->name : kNone;
}

void TZorComponent::SetName(const std::string& name) {
  if (parts_ || !name.empty()) MakeParts().name = name;
}

TZorComponent::Parts& TZorComponent::MakeParts() {
  if (!parts_) parts_ = std::make_unique<Parts>();
  return *parts_;
}

TZorComponent::~TZorComponent() {
  try {
    BeginDestroy();
    DestroyComponents();
    // The owner was told by BeginDestroy; only leave its list here.
    if (owner_) {
      if (owner_->parts_) Erase(owner_->parts_->components, this);
      owner_ = nullptr;
    }
  } catch (...) {
    // A notification handler raised; the component goes all the same.
  }
}

TZorComponent* TZorComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) return nullptr;
  return parts_->components[static_cast<size_t>(index)];
}

TZorComponent* TZorComponent::FindComponent(std::string_view name) const {
  if (name.empty() || !parts_) return nullptr;
  for (TZorComponent* c : parts_->components)
    if (EqualsNoCase(c->Name(), name)) return c;
  return nullptr;
}

void TZorComponent::InsertComponent(TZorComponent* component) {
  if (!component || component == this || component->owner_ == this) return;
  if (component->owner_) component->owner_->RemoveComponent(component);
  MakeParts().components.push_back(component);
  component->owner_ = this;
  Notification(component, TOperation::kInsert);
}

void TZorComponent::RemoveComponent(TZorComponent* component) {
  if (!component || component->owner_ != this) return;
  Notification(component, TOperation::kRemove);
  if (parts_) Erase(parts_->components, component);
  component->owner_ = nullptr;
}

void TZorComponent::DestroyComponents() {
  while (parts_ && !parts_->components.empty()) {
    TZorComponent* last = parts_->components.back();
    // The child removes itself from this list (RemoveComponent) when it goes;
    // take it out first so a child whose destructor failed cannot loop here.
    parts_->components.pop_back();
    last->owner_ = nullptr;
    Notification(last, TOperation::kRemove);
    delete last;
  }
}

void TZorComponent::FreeNotification(TZorComponent* component) {
  if (!component || component == this) return;
  std::lock_guard<std::mutex> guard(LinkLock());
  if (!free_links_) free_links_ = std::make_unique<Links>();
  if (std::find(free_links_->begin(), free_links_->end(), component) == free_links_->end()) {
    if (!component->free_links_) component->free_links_ = std::make_unique<Links>();
    free_links_->push_back(component);
    component->free_links_->push_back(this);
  }
}

void TZorComponent::RemoveFreeNotification(TZorComponent* component) {
  if (!component || component == this) return;
  std::lock_guard<std::mutex> guard(LinkLock());
  if (free_links_) Erase(*free_links_, component);
  if (component->free_links_) Erase(*component->free_links_, this);
}

TZorComponent* TZorComponent::NewInstance(TZorComponent*) const { return nullptr; }

void TZorComponent::Notification(TZorComponent* component, TOperation operation) {
  if (operation == TOperation::kRemove) RemoveFreeNotification(component);
  Broadcast(component, operation);
}

void TZorComponent::Broadcast(TZorComponent* component, TOperation operation) {
  // A handler may destroy or detach siblings; walk a snapshot and skip those
  // that left meanwhile.
  if (!parts_ || parts_->components.empty()) return;
  std::vector<TZorComponent*> snapshot = parts_->components;
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    TZorComponent* c = *it;
    if (c == component) continue;
    const std::vector<TZorComponent*>& now = parts_->components;
    if (std::find(now.begin(), now.end(), c) == now.end()) continue;
    c->Notification(component, operation);
  }
}

void TZorComponent::BeginDestroy() {
  if (destroying_) return;
  destroying_ = true;
  std::vector<TZorComponent*> linked;
  {
    std::lock_guard<std::mutex> guard(LinkLock());
    if (free_links_) linked.swap(*free_links_);
    for (TZorComponent* c : linked)
      if (c->free_links_) Erase(*c->free_links_, this);
  }
  for (TZorComponent* c : linked) c->Notification(this, TOperation::kRemove);
  if (owner_ && !owner_->destroying_) owner_->Notification(this, TOperation::kRemove);
}

}  // namespace zor
