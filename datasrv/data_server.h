// The data server: a server component that answers no request itself but
// offers each new request to a chain of data providers, ordered by their
// CheckOrder, until one calls Accept in its OnCheckRequest; every later event
// of that request goes to the provider that accepted it. Providers can be
// grouped under data server links, which take one place in the chain and
// hold a chain of their own.
//
// Ownership: providers and links are components of the program (owned by
// their owner, e.g. the window) and are attached through their Server or
// Link setting; the list that holds them belongs to the listening server,
// and every per-connection copy uses that same list without owning it. The
// data server owns its request and response records and its FixupRequest.
// ActiveProvider is not owned. The own records are made on first use and
// stay with the connection until it is freed: between keep-alive requests
// they are cleared, never handed to another connection, so a handler that
// kept a reference to one sees its own connection's records only.
//
// Threads: the chain is built and torn down on the main thread; during
// requests every copy reads the shared list without a lock, so a component
// leaves the chain of a server that still serves only once the server has
// stopped serving (StopServingBeforeRemoval). Everything a copy does for a
// request runs on its connection's thread, inside an event
// (conn/connection.h).
//
// Errors: "Circular DataServerLink reference!" when linking would make a
// cycle. Handler exceptions leave the step unchanged; the connection's
// trigger deals with them.
//
// Sender of every provider and link event is the data server of the
// connection (the per-connection copy): static_cast<TZorDataServer*>(Sender).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zor/conn/server.h"
#include "zor/model/http_header.h"
#include "zor/model/url_fixup.h"
#include "zor/platform/component.h"

namespace zor {

class TZorDataServer;
class TZorDataServerLink;
class TZorDataProvider;
class TZorAbsDataServerLink;

// A component with a place in a provider chain.
class TZorServerComponent : public TZorComponent {
  ZOR_CLASS_NAME(TZorServerComponent)

 public:
  using TZorComponent::TZorComponent;
  virtual int32_t CheckOrder() const = 0;
};

// Components in ascending CheckOrder; among equal CheckOrders the one
// inserted last comes first. Holds them without owning them. No lock.
class TZorServerComponentList {
 public:
  TZorServerComponentList() = default;
  TZorServerComponentList(const TZorServerComponentList&) = delete;
  TZorServerComponentList& operator=(const TZorServerComponentList&) = delete;

  // Places component by its CheckOrder, removing it first if present.
  void Insert(TZorServerComponent* component);
  // Removes component if present.
  void Remove(TZorServerComponent* component);
  int Count() const { return static_cast<int>(items_.size()); }
  // The component at index, or nullptr outside 0 .. Count()-1.
  TZorServerComponent* Item(int index) const;
  bool Contains(const TZorServerComponent* component) const;

 private:
  std::vector<TZorServerComponent*> items_;
};

// The list class servers and links use: its items are data server links.
class TZorDataServerLinkList : public TZorServerComponentList {
 public:
  TZorAbsDataServerLink* Link(int index) const;
};

// A provider or a link: attached to a Server or to a Link, never both.
class TZorAbsDataServerLink : public TZorServerComponent {
  ZOR_CLASS_NAME(TZorAbsDataServerLink)

 public:
  explicit TZorAbsDataServerLink(TZorComponent* owner = nullptr);
  // Server := none, Link := none. Never throws.
  ~TZorAbsDataServerLink() override;

  int32_t CheckOrder() const override { return check_order_; }
  // Moves the component to its new place in the list it is attached to.
  virtual void SetCheckOrder(int32_t value);
  TZorDataServer* Server() const { return server_; }
  // Detaches from the current server, then (value not none) from any link,
  // and attaches to value.
  virtual void SetServer(TZorDataServer* value);
  TZorDataServerLink* Link() const { return link_; }
  // Detaches from the current link, then (value not none) from any server,
  // and joins value's children. Raises "Circular DataServerLink reference!"
  // when value is this component, one of its descendants or one of its
  // ancestors; the component is then attached to nothing.
  virtual void SetLink(TZorDataServerLink* value);
  // The server at the top of this component's chain of links, or none.
  TZorDataServer* RootServer() const;
  // link is this component's Link or, recursively, on that link's chain.
  virtual bool HasAncestor(const TZorAbsDataServerLink* link) const;
  // Link := none when it is link; Server := none when it is server.
  virtual void ReleaseLink(TZorDataServerLink* link);
  virtual void ReleaseServer(TZorDataServer* server);

  // Steps called by the data server or a parent link, with the data server
  // of the connection.
  virtual void FireSessionOpen(TZorDataServer* server) = 0;
  virtual void FireSessionClose(TZorDataServer* server) = 0;
  virtual void FireListenStart(TZorDataServer* server) = 0;
  virtual void FireListenStop(TZorDataServer* server) = 0;
  virtual void OfferRequest(TZorDataServer* server) = 0;
  virtual void FireRequestAccepted(TZorDataServer* server) = 0;
  virtual void FireResponseDone(TZorDataServer* server) = 0;
  virtual void FireDataReceived(TZorDataServer* server) = 0;
  virtual void FireDataOut(TZorDataServer* server) = 0;
  virtual void FireDataIn(TZorDataServer* server) = 0;
  virtual void FireDataSent(TZorDataServer* server) = 0;
  virtual void FireReadyToSend(TZorDataServer* server) = 0;
  virtual void FireDisconnect(TZorDataServer* server) = 0;

  // Linked objects are not supported by these components: both raise.
  virtual TZorComponent* GetLinkedObject(const std::string& name);
  virtual void SetLinkedObject(const std::string& name, TZorComponent* object);

 protected:
  // Clears Server or Link through its setter when that component goes.
  void Notification(TZorComponent* component, TOperation operation) override;
  // The list this component is in: its link's children or its server's list.
  TZorServerComponentList* AttachedList() const;

 private:
  TZorDataServer* server_ = nullptr;
  TZorDataServerLink* link_ = nullptr;
  int32_t check_order_ = 0;
};

// A request handler of the chain.
class TZorDataProvider : public TZorAbsDataServerLink {
  ZOR_COMPONENT(TZorDataProvider)

 public:
  explicit TZorDataProvider(TZorComponent* owner = nullptr);
  // The events are cleared first. Never throws.
  ~TZorDataProvider() override;

  TZorNotifyEvent OnListenStart;
  TZorNotifyEvent OnListenStop;
  TZorNotifyEvent OnSessionOpen;
  TZorNotifyEvent OnSessionClose;
  // A new request is offered: call Accept on the data server to take it.
  TZorNotifyEvent OnCheckRequest;
  TZorNotifyEvent OnDataReceived;
  TZorNotifyEvent OnDataOut;
  TZorNotifyEvent OnDataIn;
  TZorNotifyEvent OnDataSent;
  TZorNotifyEvent OnReadyToSend;
  TZorNotifyEvent OnDisconnect;
  // Stored setting: this provider reads request bodies with Read/ReadEx, not
  // necessarily in every event (say, only once the request is Complete), so
  // the body bytes it has not read yet are kept for it (up to the server's
  // MaxBodySize) until its response head goes out. Without it, body bytes it
  // leaves unread after its data-received event are dropped: a provider
  // that reads in every event gets the whole body all the same.
  bool ReadsBody = false;

  void FireSessionOpen(TZorDataServer* server) override;
  void FireSessionClose(TZorDataServer* server) override;
  void FireListenStart(TZorDataServer* server) override;
  void FireListenStop(TZorDataServer* server) override;
  // With OnCheckRequest set: become the server's ActiveProvider and call it.
  void OfferRequest(TZorDataServer* server) override;
  void FireRequestAccepted(TZorDataServer* server) override;
  void FireResponseDone(TZorDataServer* server) override;
  void FireDataReceived(TZorDataServer* server) override;
  void FireDataOut(TZorDataServer* server) override;
  void FireDataIn(TZorDataServer* server) override;
  void FireDataSent(TZorDataServer* server) override;
  void FireReadyToSend(TZorDataServer* server) override;
  void FireDisconnect(TZorDataServer* server) override;

 private:
  void ClearEvents();
};

// A group of providers and links with one place in its parent's chain.
class TZorDataServerLink : public TZorAbsDataServerLink {
  ZOR_COMPONENT(TZorDataServerLink)

 public:
  explicit TZorDataServerLink(TZorComponent* owner = nullptr);
  // Detaches all children first. Never throws.
  ~TZorDataServerLink() override;

  TZorNotifyEvent OnListenStart;
  TZorNotifyEvent OnListenStop;
  TZorNotifyEvent OnRequestAccepted;
  TZorNotifyEvent OnResponseDone;
  TZorNotifyEvent OnDisconnect;
  TZorNotifyEvent OnSessionOpen;
  TZorNotifyEvent OnSessionClose;

  TZorDataServerLinkList& Children() { return children_; }
  // ReleaseLink(this) on the first child until none is left.
  void DetachAllLinks();

  void FireSessionOpen(TZorDataServer* server) override;
  void FireSessionClose(TZorDataServer* server) override;
  void FireListenStart(TZorDataServer* server) override;
  void FireListenStop(TZorDataServer* server) override;
  // The walk over the children.
  void OfferRequest(TZorDataServer* server) override;
  void FireRequestAccepted(TZorDataServer* server) override;
  void FireResponseDone(TZorDataServer* server) override;
  // Only a provider can be the ActiveProvider: these do nothing.
  void FireDataReceived(TZorDataServer*) override {}
  void FireDataOut(TZorDataServer*) override {}
  void FireDataIn(TZorDataServer*) override {}
  void FireDataSent(TZorDataServer*) override {}
  void FireReadyToSend(TZorDataServer*) override {}
  void FireDisconnect(TZorDataServer* server) override;

 private:
  TZorDataServerLinkList children_;
};

// The request and response record a data server owns, in one block.
struct TZorServerRecords {
  TZorServerRequest request;
  TZorServerResponse response;
};

// The data server's events, in the table its copies share (CopyFrom).
struct TZorDataServerEvents : TZorEventLevel<TZorDataServerEvents, TZorServerEvents> {
  TZorNotifyEvent OnRequestAccepted;
  TZorNotifyEvent OnRequestNotAccepted;
  TZorNotifyEvent OnResponseDone;
  TZorNotifyEvent OnSessionOpen;
  TZorNotifyEvent OnSessionClose;
};

class TZorDataServer : public TZorServer {
  ZOR_CLASS_NAME(TZorDataServer)

 public:
  explicit TZorDataServer(TZorComponent* owner = nullptr);
  // A listener detaches all its providers and links (their Server becomes
  // none); a per-connection copy leaves the shared list alone. Never throws.
  ~TZorDataServer() override;

  // ---- Settings ----
  auto OnRequestAccepted() { return EventOf(&TZorDataServerEvents::OnRequestAccepted); }
  // No provider took the request; when not set the connection is closed.
  auto OnRequestNotAccepted() { return EventOf(&TZorDataServerEvents::OnRequestNotAccepted); }
  auto OnResponseDone() { return EventOf(&TZorDataServerEvents::OnResponseDone); }
  // No session is ever opened: these never fire, and are passed down only.
  auto OnSessionOpen() { return EventOf(&TZorDataServerEvents::OnSessionOpen); }
  auto OnSessionClose() { return EventOf(&TZorDataServerEvents::OnSessionClose); }
  TZorServerRequestFixup& FixupRequest() { return fixup_request_; }
  // Copies the settings of value; nullptr is ignored.
  void SetFixupRequest(const TZorServerRequestFixup* value);

  // ---- Records ----
  TZorServerRequest& Request() { return request_ != nullptr ? *request_ : TakeRecords().request; }
  TZorServerResponse& Response() {
    return response_ != nullptr ? *response_ : TakeRecords().response;
  }
  // Point Request / Response at another record (not owned), or back at the
  // server's own with nullptr.
  virtual void SetRequest(TZorServerRequest* record);
  virtual void SetResponse(TZorServerResponse* record);
  // The own records are held (for tests and diagnostics).
  bool HoldsRecords() const { return own_ != nullptr; }
  // The response record in use, or nullptr while the own one is not held
  // (then Response() would make one as a new record is): a look that does
  // not make records.
  const TZorServerResponse* HeldResponse() const { return response_; }

  // ---- Dispatch ----
  // The provider whose OnCheckRequest ran last during the current offer;
  // after an acceptance, the provider that accepted. Not owned.
  TZorDataProvider* ActiveProvider() const { return active_provider_; }
  void SetActiveProvider(TZorDataProvider* provider) { active_provider_ = provider; }
  // Called by a provider's OnCheckRequest: take the current request. Once per
  // request; fires OnRequestAccepted and flushes.
  void Accept();

  // ---- The chain (called by the components' setters) ----
  // A component leaves the chain of this listening server: a transport still
  // held is let go first, silently (listener and connections closed; on
  // their threads, waited for), so that no connection walks the chain or
  // calls the component once it has left. Main thread.
  void StopServingBeforeRemoval();
  void AttachLink(TZorAbsDataServerLink* component);
  void DetachLink(TZorAbsDataServerLink* component);
  // ReleaseServer(this) on the first component until none is left.
  void DetachAllLinks();
  // The list in use (own or shared), nullptr before the first AttachLink.
  TZorDataServerLinkList* Links() const { return links_.get(); }
  bool OwnsLinks() const { return owns_links_; }

  // ---- Writing, implemented by the HTTP server component ----
  virtual void Flush() = 0;
  virtual void WriteHeader(bool SendNow) = 0;
  virtual void WriteHeader(const std::string& HeaderText, bool SendNow) = 0;

  // Adds FixupRequest, the request events and the shared provider list.
  void CopyFrom(TZorServer& other) override;

  virtual void FireRequestAccepted();
  virtual void FireRequestNotAccepted();
  virtual void FireResponseDone();
  // Session steps, passed down the chain (opening: the server's event first;
  // closing: the chain's first). Nothing in the framework opens a session, so
  // nothing calls them; they are here for a server that does.
  virtual void FireSessionOpen();
  virtual void FireSessionClose();

  // The offer of a new request over list (used for the server's list and by
  // a link for its children): stops at the first acceptance, and when the
  // request is no longer active. The count is read once.
  static void Walk(TZorDataServer* server, TZorServerComponentList* list);

 protected:
  TZorEventTableHead* NewEvents() const override { return new TZorDataServerEvents; }
  void FireDisconnect() override;
  void FireDataOut() override;
  void FireDataIn() override;
  void FireDataSent() override;
  void FireReadyToSend() override;
  void FireDataReceived() override;
  void FireLastWrite() override {}
  void FireListenStart() override;
  void FireListenStop() override;

 private:
  TZorDataProvider* active_provider_ = nullptr;
  // Shared with the per-connection copies, so that a copy still serving when
  // its listener goes finds an empty list rather than a freed one.
  std::shared_ptr<TZorDataServerLinkList> links_;
  // Makes the own records when none are held and points every record not
  // handed over at them.
  TZorServerRecords& TakeRecords();

  // Made on first use, freed with this object.
  TZorServerRecords* own_ = nullptr;
  // The records in use: handed over by SetRequest / SetResponse, or the own
  // ones while held; nullptr when the own one is not held.
  TZorServerRequest* request_ = nullptr;
  TZorServerResponse* response_ = nullptr;
  bool foreign_request_ = false;  // request_ was handed over
  bool foreign_response_ = false;
  bool owns_links_ = false;
  TZorServerRequestFixup fixup_request_;
};

}  // namespace zor
