/*
 * Routes each request of a connection to one provider out of an ordered tree, and keeps that tree
 * consistent as components join, move and go. A server's list holds providers and links, and each
 * link has a list of its own; SetServer and SetLink keep both ends of an attachment in step.
 * FireDataReceived offers a new request through Walk and OfferRequest until Accept marks the
 * request record. Later data events go to active_provider_, while acceptance, completion and
 * disconnect also climb from it through its links. FireDataSent resets this state once the
 * response is done.
 */
#include "zor/datasrv/data_server.h"

#include <algorithm>
#include <utility>

#include "zor/conn/conn_log.h"

namespace zor {

// ---- TZorServerComponentList ----

void TZorServerComponentList::Insert(TZorServerComponent* component) {
  if (!component) return;
  // Removing first prevents a double entry and lets SetCheckOrder use Insert as a move.
  Remove(component);
  const int32_t order = component->CheckOrder();
  // The search stops at the first order that is not lower. Inserting a 5 into 1, 5, 5, 9 stops at
  // index 1, so the newcomer goes ahead of both existing fives.
  auto at = std::find_if(items_.begin(), items_.end(),
                         [order](TZorServerComponent* c) { return c->CheckOrder() >= order; });
  items_.insert(at, component);
}

void TZorServerComponentList::Remove(TZorServerComponent* component) {
  auto it = std::find(items_.begin(), items_.end(), component);
  if (it != items_.end()) items_.erase(it);
}

TZorServerComponent* TZorServerComponentList::Item(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

bool TZorServerComponentList::Contains(const TZorServerComponent* component) const {
  return std::find(items_.begin(), items_.end(), component) != items_.end();
}

TZorAbsDataServerLink* TZorDataServerLinkList::Link(int index) const {
  // The cast is unchecked, so these lists must hold only TZorAbsDataServerLink objects, although
  // Insert accepts any TZorServerComponent.
  return static_cast<TZorAbsDataServerLink*>(Item(index));
}

// ---- TZorAbsDataServerLink ----

TZorAbsDataServerLink::TZorAbsDataServerLink(TZorComponent* owner) : TZorServerComponent(owner) {}

// Virtual calls made here run this class's setters, not a derived override, so the provider and
// link destructors detach themselves beforehand. An exception leaving a destructor would end the
// program, so it is logged instead.
TZorAbsDataServerLink::~TZorAbsDataServerLink() {
  try {
    SetServer(nullptr);
    SetLink(nullptr);
  } catch (const std::exception& e) {
    LogConnException("TZorAbsDataServerLink.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorAbsDataServerLink.Destroy");
  }
}

TZorServerComponentList* TZorAbsDataServerLink::AttachedList() const {
  if (link_) return &link_->Children();
  if (server_) return server_->Links();
  return nullptr;
}

void TZorAbsDataServerLink::SetCheckOrder(int32_t value) {
  if (value == check_order_) return;
  check_order_ = value;
  // The new order is stored first because Insert reads it back through CheckOrder.
  if (TZorServerComponentList* list = AttachedList()) list->Insert(this);
}

void TZorAbsDataServerLink::SetServer(TZorDataServer* value) {
  if (value == server_) return;
  if (server_) {
    TZorDataServer* old = server_;
    // Connections walk the list without a lock, so serving stops before the entry is taken out.
    old->StopServingBeforeRemoval();
    server_ = nullptr;
    old->DetachLink(this);
    RemoveFreeNotification(old);
  }
  if (!value) return;
  // Leaving the link keeps the two attachments exclusive. SetLink calls back here only for a
  // non-null value, so the mutual call ends one level down.
  SetLink(nullptr);
  server_ = value;
  value->FreeNotification(this);
  value->AttachLink(this);
}

void TZorAbsDataServerLink::SetLink(TZorDataServerLink* value) {
  if (value == link_) return;
  if (link_) {
    TZorDataServerLink* old = link_;
    // Connections reach this component through old, so the server at the top of old's chain has to
    // stop, however many links lie between.
    if (TZorDataServer* root = old->RootServer()) root->StopServingBeforeRemoval();
    link_ = nullptr;
    old->Children().Remove(this);
    RemoveFreeNotification(old);
  }
  if (!value) return;
  SetServer(nullptr);
  // A cycle: value is this component, one of its descendants (this is on
  // value's chain of links) or one of its ancestors.
  const bool circular = value == static_cast<const TZorAbsDataServerLink*>(this) ||
                        value->HasAncestor(this) || HasAncestor(value);
  // With A a child of B, B.SetLink(A) finds B on A's chain and throws. If a cycle were let
  // through, the loops in RootServer and HasAncestor would never reach a null link.
  if (circular) throw Exception("Circular DataServerLink reference!");
  link_ = value;
  value->FreeNotification(this);
  value->Children().Insert(this);
}

TZorDataServer* TZorAbsDataServerLink::RootServer() const {
  const TZorAbsDataServerLink* top = this;
  while (top->link_ != nullptr) top = top->link_;
  return top->server_;
}

bool TZorAbsDataServerLink::HasAncestor(const TZorAbsDataServerLink* link) const {
  if (!link) return false;
  for (const TZorDataServerLink* l = link_; l; l = l->Link())
    if (static_cast<const TZorAbsDataServerLink*>(l) == link) return true;
  return false;
}

void TZorAbsDataServerLink::ReleaseLink(TZorDataServerLink* link) {
  if (link && link == link_) SetLink(nullptr);
}

void TZorAbsDataServerLink::ReleaseServer(TZorDataServer* server) {
  if (server && server == server_) SetServer(nullptr);
}

TZorComponent* TZorAbsDataServerLink::GetLinkedObject(const std::string&) {
  throw Exception("This component does NOT have automated \"Linked Objects\" support.");
}

void TZorAbsDataServerLink::SetLinkedObject(const std::string&, TZorComponent*) {
  throw Exception("This component does NOT have automated \"Linked Objects\" support.");
}

void TZorAbsDataServerLink::Notification(TZorComponent* component, TOperation operation) {
  TZorServerComponent::Notification(component, operation);
  if (operation != TOperation::kRemove || !component) return;
  if (component == static_cast<TZorComponent*>(server_)) SetServer(nullptr);
  if (component == static_cast<TZorComponent*>(link_)) SetLink(nullptr);
}

// ---- TZorDataProvider ----

TZorDataProvider::TZorDataProvider(TZorComponent* owner) : TZorAbsDataServerLink(owner) {}

TZorDataProvider::~TZorDataProvider() {
  try {
    // Out of the chain first: that waits for connections still calling it.
    SetServer(nullptr);
    SetLink(nullptr);
    // Emptying the events while still in the chain could clear one that a connection is just
    // calling.
    ClearEvents();
  } catch (const std::exception& e) {
    LogConnException("TZorDataProvider.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorDataProvider.Destroy");
  }
}

void TZorDataProvider::ClearEvents() {
  OnListenStart = nullptr;
  OnListenStop = nullptr;
  OnSessionOpen = nullptr;
  OnSessionClose = nullptr;
  OnCheckRequest = nullptr;
  OnDataReceived = nullptr;
  OnDataOut = nullptr;
  OnDataIn = nullptr;
  OnDataSent = nullptr;
  OnReadyToSend = nullptr;
  OnDisconnect = nullptr;
}

namespace {
void Call(const TZorNotifyEvent& event, TZorDataServer* server) {
  if (event) event(server);
}
}  // namespace

void TZorDataProvider::FireSessionOpen(TZorDataServer* server) { Call(OnSessionOpen, server); }
void TZorDataProvider::FireSessionClose(TZorDataServer* server) { Call(OnSessionClose, server); }
void TZorDataProvider::FireListenStart(TZorDataServer* server) { Call(OnListenStart, server); }
void TZorDataProvider::FireListenStop(TZorDataServer* server) { Call(OnListenStop, server); }

void TZorDataProvider::OfferRequest(TZorDataServer* server) {
  if (!OnCheckRequest) return;
  // Set before the handler runs, because Accept, called inside it, notifies active_provider_. A
  // provider that declines stays set until another replaces it or FireDataReceived clears it.
  server->SetActiveProvider(this);
  OnCheckRequest(server);
}

void TZorDataProvider::FireRequestAccepted(TZorDataServer* server) {
  // A provider has no event of its own for this step; it only starts the climb, in which each link
  // fires its event and then calls its own link.
  if (Link()) Link()->FireRequestAccepted(server);
}
void TZorDataProvider::FireResponseDone(TZorDataServer* server) {
  if (Link()) Link()->FireResponseDone(server);
}
void TZorDataProvider::FireDataReceived(TZorDataServer* server) { Call(OnDataReceived, server); }
void TZorDataProvider::FireDataOut(TZorDataServer* server) { Call(OnDataOut, server); }
void TZorDataProvider::FireDataIn(TZorDataServer* server) { Call(OnDataIn, server); }
void TZorDataProvider::FireDataSent(TZorDataServer* server) { Call(OnDataSent, server); }
void TZorDataProvider::FireReadyToSend(TZorDataServer* server) { Call(OnReadyToSend, server); }
void TZorDataProvider::FireDisconnect(TZorDataServer* server) {
  Call(OnDisconnect, server);
  if (Link()) Link()->FireDisconnect(server);
}

// ---- TZorDataServerLink ----

TZorDataServerLink::TZorDataServerLink(TZorComponent* owner) : TZorAbsDataServerLink(owner) {}

TZorDataServerLink::~TZorDataServerLink() {
  try {
    // Children leave while this link is still attached, so each child's SetLink can find the root
    // server through it and stop it first.
    DetachAllLinks();
    SetServer(nullptr);
    SetLink(nullptr);
  } catch (const std::exception& e) {
    LogConnException("TZorDataServerLink.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorDataServerLink.Destroy");
  }
}

void TZorDataServerLink::DetachAllLinks() {
  while (children_.Count() > 0) {
    TZorAbsDataServerLink* first = children_.Link(0);
    first->ReleaseLink(this);
    // A child that did not let go (an override) must not stall the loop.
    children_.Remove(first);
  }
}

void TZorDataServerLink::FireSessionOpen(TZorDataServer* server) {
  Call(OnSessionOpen, server);
  for (int i = 0; i < children_.Count(); ++i) children_.Link(i)->FireSessionOpen(server);
}

void TZorDataServerLink::FireSessionClose(TZorDataServer* server) {
  // Closing runs the children before this link, the reverse of opening, so the group's handler
  // encloses those of its members. The children themselves keep list order both times.
  for (int i = 0; i < children_.Count(); ++i) children_.Link(i)->FireSessionClose(server);
  Call(OnSessionClose, server);
}

void TZorDataServerLink::FireListenStart(TZorDataServer* server) {
  Call(OnListenStart, server);
  for (int i = 0; i < children_.Count(); ++i) children_.Link(i)->FireListenStart(server);
}

void TZorDataServerLink::FireListenStop(TZorDataServer* server) {
  for (int i = 0; i < children_.Count(); ++i) children_.Link(i)->FireListenStop(server);
  Call(OnListenStop, server);
}

void TZorDataServerLink::OfferRequest(TZorDataServer* server) {
  // Acceptance is recorded on the server, so it ends the outer walk too. With a server list of P1,
  // L, P4 and L holding P2, P3, an Accept by P2 means neither P3 nor P4 is asked.
  TZorDataServer::Walk(server, &children_);
}

void TZorDataServerLink::FireRequestAccepted(TZorDataServer* server) {
  Call(OnRequestAccepted, server);
  if (Link()) Link()->FireRequestAccepted(server);
}

void TZorDataServerLink::FireResponseDone(TZorDataServer* server) {
  Call(OnResponseDone, server);
  if (Link()) Link()->FireResponseDone(server);
}

void TZorDataServerLink::FireDisconnect(TZorDataServer* server) {
  Call(OnDisconnect, server);
  if (Link()) Link()->FireDisconnect(server);
}

// ---- TZorDataServer ----

TZorDataServer::TZorDataServer(TZorComponent* owner) : TZorServer(owner) {}

TZorDataServer::~TZorDataServer() {
  try {
    // The provider's events must not reach a half-destroyed server.
    ReleaseProvider();
    // A copy must not do this: ReleaseServer would not match it, but the Remove that follows would
    // still empty the list shared with the listener.
    if (owns_links_) DetachAllLinks();
    links_.reset();
    active_provider_ = nullptr;
    request_ = nullptr;
    response_ = nullptr;
    delete std::exchange(own_, nullptr);
  } catch (const std::exception& e) {
    LogConnException("TZorDataServer.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorDataServer.Destroy");
  }
}

void TZorDataServer::SetFixupRequest(const TZorServerRequestFixup* value) {
  if (value) fixup_request_.Assign(*value);
}

void TZorDataServer::SetRequest(TZorServerRequest* record) {
  foreign_request_ = record != nullptr;
  // With nullptr and no own record held, the pointer stays null and the next Request() makes the
  // record.
  request_ = record != nullptr ? record : own_ != nullptr ? &own_->request : nullptr;
}

void TZorDataServer::SetResponse(TZorServerResponse* record) {
  foreign_response_ = record != nullptr;
  response_ = record != nullptr ? record : own_ != nullptr ? &own_->response : nullptr;
}

TZorServerRecords& TZorDataServer::TakeRecords() {
  if (own_ == nullptr) own_ = new TZorServerRecords();
  // Both records are made together, but only slots not handed over point at them. After
  // SetRequest(r) with nothing held, Response() gets the own record while request_ stays r.
  if (!foreign_request_) request_ = &own_->request;
  if (!foreign_response_) response_ = &own_->response;
  return *own_;
}

void TZorDataServer::AttachLink(TZorAbsDataServerLink* component) {
  if (!component) return;
  // The first attachment makes the list and makes this server its owner. A copy taken earlier
  // holds no list and is not given this one.
  if (!links_) {
    links_ = std::make_shared<TZorDataServerLinkList>();
    owns_links_ = true;
  }
  links_->Insert(component);
}

void TZorDataServer::StopServingBeforeRemoval() {
  if (owns_links_ && Provider() != nullptr) ReleaseProvider();
}

void TZorDataServer::DetachLink(TZorAbsDataServerLink* component) {
  if (links_) links_->Remove(component);
}

void TZorDataServer::DetachAllLinks() {
  if (!links_) return;
  while (links_->Count() > 0) {
    TZorAbsDataServerLink* first = links_->Link(0);
    first->ReleaseServer(this);
    links_->Remove(first);  // an override that kept it must not stall the loop
  }
}

void TZorDataServer::CopyFrom(TZorServer& other) {
  TZorServer::CopyFrom(other);
  active_provider_ = nullptr;
  auto* src = dynamic_cast<TZorDataServer*>(&other);
  if (!src) return;
  fixup_request_.Assign(src->fixup_request_);
  if (!SharesEvents(*src)) {
    OnRequestAccepted() = src->OnRequestAccepted();
    OnRequestNotAccepted() = src->OnRequestNotAccepted();
    OnResponseDone() = src->OnResponseDone();
    OnSessionOpen() = src->OnSessionOpen();
    OnSessionClose() = src->OnSessionClose();
  }
  // The pointer is copied, not the list, so a component removed later is gone for the copy as
  // well.
  links_ = src->links_;
  owns_links_ = false;
}

void TZorDataServer::Accept() {
  if (Request().Accepted) return;
  // Set before the events fire, so a handler that calls Accept again returns at the test above
  // instead of recursing.
  Request().Accepted = true;
  FireRequestAccepted();
  Flush();
}

void TZorDataServer::Walk(TZorDataServer* server, TZorServerComponentList* list) {
  if (!list) return;
  const int count = list->Count();
  for (int i = 0; i < count; ++i) {
    auto* c = static_cast<TZorAbsDataServerLink*>(list->Item(i));
    // Item answers nullptr past the end, so a list that shrank after the count was read only costs
    // empty turns.
    if (c) c->OfferRequest(server);
    if (server->Request().Accepted) return;
    if (!server->Request().Active) return;
  }
}

void TZorDataServer::FireRequestAccepted() {
  if (active_provider_) active_provider_->FireRequestAccepted(this);
  if (OnRequestAccepted()) OnRequestAccepted().Get()(this);
}

void TZorDataServer::FireRequestNotAccepted() {
  if (OnRequestNotAccepted())
    OnRequestNotAccepted().Get()(this);
  else
    Disconnect();
}

void TZorDataServer::FireResponseDone() {
  if (active_provider_) active_provider_->FireResponseDone(this);
  if (OnResponseDone()) OnResponseDone().Get()(this);
}

void TZorDataServer::FireSessionOpen() {
  if (OnSessionOpen()) OnSessionOpen().Get()(this);
  if (!links_) return;
  for (int i = 0; i < links_->Count(); ++i) links_->Link(i)->FireSessionOpen(this);
}

void TZorDataServer::FireSessionClose() {
  if (links_)
    for (int i = 0; i < links_->Count(); ++i) links_->Link(i)->FireSessionClose(this);
  if (OnSessionClose()) OnSessionClose().Get()(this);
}

void TZorDataServer::FireDataReceived() {
  if (Request().Accepted) {
    if (active_provider_)
      active_provider_->FireDataReceived(this);
    else
      FireRequestNotAccepted();
    Flush();
    return;
  }
  active_provider_ = nullptr;
  Walk(this, links_.get());
  if (!Request().Active) return;
  if (Request().Accepted) {
    if (Response().Sent) return;
    if (active_provider_)
      active_provider_->FireDataReceived(this);
    else
      FireRequestNotAccepted();
    Flush();
    return;
  }
  // After two providers decline, active_provider_ still names the second. Clearing it keeps the
  // events of the refusal from reaching a provider that never took the request.
  active_provider_ = nullptr;
  FireRequestNotAccepted();
  Flush();
}

void TZorDataServer::FireDataSent() {
  if (active_provider_)
    active_provider_->FireDataSent(this);
  else
    TZorServer::FireDataSent();
  Flush();
  // Tested after Flush, so a response completed by the handler or by the flush is closed in this
  // same call.
  if (Response().Done) {
    // Completion climbs from active_provider_, so it is announced before that is cleared.
    // Resetting Accepted makes the next FireDataReceived offer the request anew instead of handing
    // it to the old provider.
    FireResponseDone();
    Request().Accepted = false;
    Request().Active = false;
    active_provider_ = nullptr;
  }
}

void TZorDataServer::FireReadyToSend() {
  if (active_provider_)
    active_provider_->FireReadyToSend(this);
  else
    TZorServer::FireReadyToSend();
  Flush();
}

void TZorDataServer::FireDataOut() {
  // Here the provider and the base step both run; in FireDataSent and FireReadyToSend the provider
  // replaces the base step.
  if (active_provider_) active_provider_->FireDataOut(this);
  TZorServer::FireDataOut();
  Flush();
}

void TZorDataServer::FireDataIn() {
  if (active_provider_) active_provider_->FireDataIn(this);
  TZorServer::FireDataIn();
}

void TZorDataServer::FireDisconnect() {
  // Without the Accepted test, a disconnect during an offer could reach a provider that was asked
  // but had not accepted.
  if (Request().Accepted && active_provider_) active_provider_->FireDisconnect(this);
  TZorServer::FireDisconnect();
  active_provider_ = nullptr;
}

void TZorDataServer::FireListenStart() {
  TZorServer::FireListenStart();
  active_provider_ = nullptr;
  if (!links_) return;
  for (int i = 0; i < links_->Count(); ++i) links_->Link(i)->FireListenStart(this);
}

void TZorDataServer::FireListenStop() {
  // The chain stops before the base step, the reverse of FireListenStart.
  if (links_)
    for (int i = 0; i < links_->Count(); ++i) links_->Link(i)->FireListenStop(this);
  TZorServer::FireListenStop();
}

}  // namespace zor
