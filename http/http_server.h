// TZorHttpServer: the component a program places on its window to serve HTTP.
// It is a data server (datasrv/data_server.h) that creates the HTTP framing
// provider (http/http_provider.h) with the asynchronous socket class (or the
// blocking one when Blocking is set), carries the HTTP settings to it, and
// gives handlers Write, WriteEx, WriteHeader and Flush with their checks.
//
// Writes of a response whose length is not yet known are collected and sent,
// when the event that wrote them ends, as one response with a Content-Length
// equal to what was written. A handler that sets Response().ContentLength
// itself streams its data directly instead.
//
// The listening component and each per-connection copy are both
// TZorHttpServer objects; a handler's Sender is the copy.
//
// Threads: every operation runs on the thread of the connection's events
// (its virtual thread when MultiThreaded, the main thread otherwise); the
// setters on the thread that owns the component.
//
// Errors (Exception unless noted): "Error! Sending multiple headers for one
// request.", "Error! Answer allready sent for this request.", "Error! Sending
// more data out than specified in header.", "TZorHttpServer.<operation>:
// Connection Provider not recognized."; EZorConnection "Can not change
// Blocking when Server is listening." / "Can not change CryptPlugin when
// Server is listening.". Writing without a provider, or while the provider is
// closed, is silently ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zor/containers/huge_buffers.h"
#include "zor/datasrv/data_server.h"
#include "zor/http/http_provider.h"
#include "zor/sockets/crypt_plugin.h"

namespace zor {

// The request time-outs a server on an open network wants, in seconds: what
// lesson4 sets unless told otherwise (see SetRequestTimeouts).
inline constexpr int32_t kHeadTimeoutS = 60;
inline constexpr int32_t kKeepAliveTimeoutS = 75;

// The HTTP server's events, in the table its copies share (CopyFrom).
struct TZorHttpServerEvents : TZorEventLevel<TZorHttpServerEvents, TZorDataServerEvents> {
  TZorNotifyEvent OnInvalidRequest;
};

class TZorHttpServer : public TZorDataServer {
  ZOR_COMPONENT(TZorHttpServer)

 public:
  explicit TZorHttpServer(TZorComponent* owner = nullptr);
  // Releases the provider first. Never throws.
  ~TZorHttpServer() override;

  // ---- Settings ----
  bool Blocking() const { return blocking_; }
  // A change drops the provider, so that the next Listen uses the new socket
  // class; refused while listening.
  void SetBlocking(bool value);
  uint32_t MaxRequestSize = 0;  // request line limit, 0 = none
  uint32_t MaxHeaderSize = 0;   // head limit, 0 = none
  // Bound of a request body handed to a provider, 0 = none: past it the
  // request is invalid, with the status 413 "Content Too Large" set for
  // OnInvalidRequest. Request lines and heads are held to 2 MiB whatever
  // the limits (414, 431).
  uint64_t MaxBodySize = 0;
  // A request could not be parsed; what the handler writes is flushed, then
  // the connection closes.
  auto OnInvalidRequest() { return EventOf(&TZorHttpServerEvents::OnInvalidRequest); }
  // The time-outs by the phase of a request, in seconds (0 = none): a head
  // must arrive within head_s from the connect or from its first byte,
  // however it trickles; a body or a response that keeps moving is never
  // cut, one that stops for head_s is; between requests keep_alive_s runs.
  // Both 0 (the default) leave Timeout() alone, as set by the program; any
  // other pair sets Timeout() now and arms the phases from then on. Before
  // Listen only.
  void SetRequestTimeouts(int32_t head_s, int32_t keep_alive_s);
  int32_t HeadTimeout() const { return head_timeout_; }
  int32_t KeepAliveTimeout() const { return keep_alive_timeout_; }
  TZorCryptPlugin* CryptPlugin() const { return crypt_plugin_; }
  // Not owned; forgotten when the plug-in component goes away. Refused while
  // listening.
  void SetCryptPlugin(TZorCryptPlugin* value);

  // ---- Provider handling ----
  TZorConnectionProvider* CreateProvider() override;
  void SetParams() override;
  void SetTriggers() override;
  void ClearTriggers() override;
  void CopyFrom(TZorServer& other) override;
  void SetRequest(TZorServerRequest* record) override;
  void SetResponse(TZorServerResponse* record) override;

  // ---- Triggers ----
  void TriggerDataOut() override;
  void TriggerDataSent() override;
  void TriggerDataReceived() override;
  virtual void TriggerInvalidRequest();

  // ---- Writing ----
  void Write(const std::string& text) override;
  void WriteEx(const std::string& bytes) override;
  void Flush() override;
  void WriteHeader(bool SendNow) override;
  void WriteHeader(const std::string& HeaderText, bool SendNow) override;

  // As WriteEx of the length bytes of the open file from offset, with the
  // same checks; where the connection's socket can take the file itself,
  // the bytes are not read here but sent from the file as they go out
  // (nothing of it held in memory). The caller keeps its own reference to
  // file; the socket holds one while the piece waits. Without the head out,
  // or while writes are collected, the bytes are read and written as bytes.
  // A file that holds fewer bytes from offset closes the connection.
  void WriteFile(const std::shared_ptr<const UniqueFd>& file, int64_t offset, int64_t length);
  // Pieces of files written now go to the socket as files.
  bool WritesFiles();
  // And the socket sends them in the call that hands them over: nothing
  // waits before them and the network takes data.
  bool WritesFilesAtOnce();

  // Writes of the current response are being collected.
  bool WriteBuffering() const { return write_buffering_; }

 protected:
  TZorEventTableHead* NewEvents() const override { return new TZorHttpServerEvents; }
  virtual void FireInvalidRequest();
  void FireDataIn() override;
  void FireRequestAccepted() override;
  void FireRequestNotAccepted() override;
  void FireResponseDone() override;
  void Notification(TZorComponent* component, TOperation operation) override;

 private:
  // The provider as the HTTP provider, raising "TZorHttpServer.<operation>:
  // Connection Provider not recognized." for another class.
  TZorSocketHttpServerProvider* HttpProvider(const char* operation);
  // A provider exists and is not closed.
  bool CanWrite();
  // The head out belongs to a response to HEAD: body bytes are dropped.
  bool BodyDropped();
  void WriteData(const std::string& data, bool as_text);
  // The provider, when pieces of files written now go to its socket as files.
  TZorSocketHttpServerProvider* FileProvider();

  int64_t BufferedSize() const;
  bool RequestTimeoutsOn() const { return head_timeout_ > 0 || keep_alive_timeout_ > 0; }

  TZorCryptPlugin* crypt_plugin_ = nullptr;
  int32_t head_timeout_ = 0;
  int32_t keep_alive_timeout_ = 0;
  bool blocking_ = false;
  bool write_buffering_ = false;
  // Made by the first buffered write of a response, given back by its flush.
  std::unique_ptr<std::string> write_buffer_;
};

// Memory budget: one per connection (each accepted connection has its copy).
static_assert(sizeof(TZorHttpServer) <= 280, "TZorHttpServer grew: every connection pays for it");

}  // namespace zor
