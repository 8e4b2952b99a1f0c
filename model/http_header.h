// Request and response records: the header fields of either direction, the
// request's method, path, query and named values, the response's status, and
// the progress flags through which the HTTP reader and writer, the data
// server and the handlers agree on where a request stands.
//
// Progress of one request on the server records:
//   cleared -> request line read (Started, Active) -> body arriving (ContentIn)
//   -> Complete -> Accepted by a provider (may come before Complete)
//   -> head written (HeaderSent) -> all announced bytes handed over (Sent)
//   -> everything gone out (Done; Accepted and Active go false) -> cleared.
// Clear leaves Active alone: the writer and the data server end it.
//
// Ownership: a record owns its field list and value objects, and the Cookies,
// Info, Query and FormValues it creates on first use; Clear destroys Cookies,
// Query and FormValues and empties Info (its objects disposed of, its storage
// kept for the next request), so each request starts without them.
//
// Field names: SetHeader takes a name in any case (fields read from the
// wire); GetHeader and SetHeaderUpper take a name already in upper case (the
// framework's own constants such as "CONTENT-LENGTH"). A field keeps the
// letter case of the name it was first added with.
//
// Errors: ContentLength raises EConvertError for a value that is not a
// decimal number; the Cookies, Query and FormValues objects raise EZorInfo
// (see http_values.h).
//
// Threads: a record is used only on its connection's thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zor/containers/fast_lists.h"
#include "zor/containers/small_list.h"
#include "zor/model/http_values.h"
#include "zor/model/wire_fields.h"

namespace zor {

// Holder of one text value: the object stored with each header field and
// with each text value of a TZorInfo.
class TStringObject : public FastListObject {
 public:
  TStringObject() = default;
  explicit TStringObject(std::string value) : Value(std::move(value)) {}
  std::string Value;
};

// An object a TZorInfo owns under a name. Dispose runs when the record lets
// go of the object, just before it is destroyed, and may raise; the record
// catches that and logs it.
class TZorInfoObject {
 public:
  virtual ~TZorInfoObject() = default;
  virtual void Dispose() {}
};

// The named values that handlers attach to a request: text values by name
// (the file provider keeps "fname" here) and named objects the record owns.
// Names are matched without regard to ASCII letter case; a name keeps the
// case it was first set with.
//
// The first two texts and the first two objects live in the record itself,
// so a request's Info (one text and one object for a file) costs no storage
// beyond its texts; a lookup compares the names in place, one by one, which
// suits the few names a request carries.
class TZorInfo {
 public:
  TZorInfo() = default;
  TZorInfo(const TZorInfo&) = delete;
  TZorInfo& operator=(const TZorInfo&) = delete;
  ~TZorInfo();

  // Empty when the name holds no text.
  std::string Text(std::string_view name) const;
  // The text stored under the name, read in place; null when the name holds
  // none. Valid until a text of another name is set or the record is
  // cleared (a later SetText of this name changes what it shows).
  const std::string* TextRef(std::string_view name) const;
  bool HasText(std::string_view name) const;
  void SetText(std::string_view name, std::string_view value);

  // The object stored under the name, or null. The record keeps ownership.
  TZorInfoObject* Obj(std::string_view name) const;
  // Stores obj under the name; an object already there is disposed of first
  // (as Clear does). A null obj only removes.
  void SetObj(std::string_view name, std::unique_ptr<TZorInfoObject> obj);

  // Clears the values and disposes of every owned object (the storage of a
  // short text stays with its place, for the next request's). An exception from
  // an object's Dispose is caught and, with LogExceptions or LogInfo on,
  // logged under "INFO" as "TZorInfo.Clear Obj(<name>)"; the object is
  // destroyed anyway.
  void Clear();

 private:
  static void DisposeObj(std::string_view name, TZorInfoObject* obj) noexcept;

  struct TextEntry {
    std::string name;
    std::string value;
  };
  struct ObjEntry {
    std::string name;
    TZorInfoObject* object = nullptr;  // owned; null once removed
  };
  static constexpr size_t kInlineEntries = 2;
  // A cleared text keeps storage up to this size for the next one.
  static constexpr size_t kKeptTextCapacity = 512;
  // The entry of that name, or null.
  const TextEntry* FindText(std::string_view name) const;
  TextEntry* FindText(std::string_view name);
  ObjEntry* FindObj(std::string_view name);
  const ObjEntry* FindObj(std::string_view name) const;

  SmallList<TextEntry, kInlineEntries> values_;
  SmallList<ObjEntry, kInlineEntries> objects_;
};

class TZorHttpHeader {
 public:
  TZorHttpHeader() = default;
  TZorHttpHeader(const TZorHttpHeader&) = delete;
  TZorHttpHeader& operator=(const TZorHttpHeader&) = delete;
  virtual ~TZorHttpHeader();

  // Every field with a value, name + ": " + value + CR LF each; every cookie
  // on a line of its own under the upper-case cookie field name. No final
  // empty line.
  virtual std::string HeaderText();
  // The same text as this class's HeaderText, appended to out without
  // copies of the fields (for a head built in reused storage).
  void AppendHeaderText(std::string& out);
  // Adds and replaces fields from lines ended by LF or CR LF; an empty line
  // ended by a bare LF ends the text. Lines without ":" are skipped.
  virtual void SetHeaderText(std::string_view text);
  // "COOKIE" for requests, "SET-COOKIE" for responses.
  virtual std::string_view CookieFieldName() const = 0;
  bool IsCookieField(std::string_view name) const;
  bool IsCookieFieldUpper(std::string_view upper_name) const;
  virtual void Clear();

  std::string GetHeader(std::string_view upper_name);
  // GetHeader would give a text that is not empty, for any field but the
  // cookie field; nothing is copied.
  bool HasValueUpper(std::string_view upper_name) { return !FieldView(upper_name).empty(); }
  void SetHeader(std::string_view name, std::string_view value);
  // As SetHeader, for the fields of a head read from the wire, added to an
  // empty record: they are held compactly (model/wire_fields.h), so that a
  // head of many small fields costs at most twice its bytes. A later
  // SetHeader or SetHeaderUpper of one of their names first moves them into
  // the ordinary field list.
  void AddWireField(std::string_view name, std::string_view value);
  void SetHeaderUpper(std::string_view upper_name, std::string_view value);

  // The fields by position; the cookies are counted after the ordinary
  // fields. Positions beyond give empty texts.
  int32_t FieldCount();
  std::string FieldName(int32_t index);
  std::string FieldValue(int32_t index);

  // 0 without the field; raises EConvertError when it is not a number.
  int64_t ContentLength();
  // The field as ContentLength reads it, looked up once: false, with length
  // left alone, when the field is missing or empty (GetHeader would give an
  // empty text); the same EConvertError for a value that is not a number.
  bool FindContentLength(int64_t& length);
  // Sets the field "CONTENT-LENGTH".
  void SetContentLength(int64_t length);
  std::string ContentType() { return GetHeader("CONTENT-TYPE"); }

  // Created on first use.
  TZorHttpValues& Cookies();
  bool HasCookies() const { return store_ != nullptr && store_->cookies != nullptr; }
  // No field and no cookie object: as Clear leaves a header.
  bool HeaderCleared() const {
    return store_ == nullptr ||
           (store_->fields.Count() == 0 && store_->wire.Empty() && store_->cookies == nullptr);
  }
  // The header holds storage for its fields (tests and diagnostics).
  bool HoldsFieldStore() const { return store_ != nullptr; }

 protected:
  // Destroys the fields and Cookies; never raises.
  void ClearHeader() noexcept;
  // Takes the value of a cookie field: a request's values go to Cookies,
  // separated by ";".
  virtual void AddCookie(std::string_view value);
  // What GetHeader answers for the cookie field: the text of Cookies.
  virtual std::string CookieText();
  // Appends a field under the upper-case name even when one of that name is
  // there: a field that goes out once per value.
  void AddRepeatedFieldUpper(std::string_view upper_name, std::string_view value);
  // The values of every field of that upper-case name, in order, joined by
  // ";".
  std::string RepeatedFieldValues(std::string_view upper_name);

 private:
  void StoreField(int32_t index, std::string_view value);
  // A name about to be set: wire fields holding it move to the field list.
  void UnwireFor(std::string_view name);
  bool HasCookieText();
  // The value of the field of that upper-case name as held (the cookie field
  // is not looked at), empty without one; valid until the field changes.
  std::string_view FieldView(std::string_view upper_name);

  // The fields read from the wire come first, in their order, then those
  // set with SetHeader / SetHeaderUpper; no name is in both.
  struct FieldStore {
    WireFields wire;
    tZorFastStrObjList fields;
    std::unique_ptr<TZorHttpValues> cookies;
    // Cleared value holders of earlier fields, reused by the next ones (so a
    // value that fits what a holder held needs no storage of its own); never
    // handed out of the store.
    static constexpr size_t kSpareHolders = 4;
    static constexpr size_t kSpareHolderBytes = 256;
    std::unique_ptr<TStringObject> spare_holders[kSpareHolders];
    size_t spare_count = 0;
  };
  // A holder of value: a spare one of the store or a new one.
  std::unique_ptr<TStringObject> TakeHolder(std::string_view value);
  // The store, taken from the thread's spare ones when there is none.
  FieldStore& Store();
  // Made by the first field and given back to the thread's spare stores by
  // Clear: an idle keep-alive connection keeps its records, and a record
  // without fields holds none of their storage. A reference to a record kept
  // across requests sees its own fields only: the store is reached through
  // the record alone, and what the record hands out of it (Cookies) is freed
  // by Clear, never passed on with the store.
  std::unique_ptr<FieldStore> store_;
};

class TZorRequest : public TZorHttpHeader {
 public:
  TZorRequest() = default;
  ~TZorRequest() override;

  // Reads a first line "<method> <target> HTTP/1.x" (or HTTPS/1.x) as the
  // request line, then the rest as fields. FileName is only set when empty.
  void SetHeaderText(std::string_view text) override;
  std::string_view CookieFieldName() const override { return "COOKIE"; }
  void Clear() override;

  // Each created on first use and owned.
  TZorInfo& Info();
  TZorHttpValues& Query();
  TZorHttpValues& FormValues();
  bool HasInfo() const { return parts_ != nullptr && parts_->info_used; }
  bool HasQuery() const { return parts_ != nullptr && parts_->query != nullptr; }
  bool HasFormValues() const { return parts_ != nullptr && parts_->form_values != nullptr; }
  // The record holds the storage of its request parts (tests and
  // diagnostics).
  bool HoldsParts() const { return parts_ != nullptr; }

  const std::string& Method() const;
  // Stored upper-cased in ASCII.
  void SetMethod(std::string_view method);

  // The path of the request target, without the query.
  std::string FileName;
  // Close the connection after this response.
  bool Close = false;
  // The request line said HTTP/1.0: a response that keeps the connection
  // open says so, and the request's expectations are not looked at.
  bool Http10 = false;

 protected:
  void ClearRequest() noexcept;

 private:
  // What only a request under way has, made with the first of them and
  // given back to the thread's spare ones by Clear, as the header's fields
  // are.
  struct RequestParts {
    // Cleared, not destroyed, with the request: the next request's Info
    // (every file request has one) needs no storage of its own.
    std::unique_ptr<TZorInfo> info;
    bool info_used = false;  // Info() was asked for since the last Clear
    std::unique_ptr<TZorHttpValues> query;
    std::unique_ptr<TZorHttpValues> form_values;
    std::string method;
  };
  RequestParts& Parts();
  std::unique_ptr<RequestParts> parts_;
};

class TZorServerRequest : public TZorRequest {
 public:
  TZorServerRequest() = default;
  ~TZorServerRequest() override;
  // Keeps Active.
  void Clear() override;

  // Request line read; false again after each data-received trigger.
  bool Started = false;
  // The request is under way, from its request line until its response is
  // done. Survives Clear.
  bool Active = false;
  // The whole body has arrived.
  bool Complete = false;
  // A provider took the request.
  bool Accepted = false;
  // Bytes of decoded body received so far.
  int64_t ContentIn = 0;
};

class TZorResponse : public TZorHttpHeader {
 public:
  TZorResponse() = default;
  ~TZorResponse() override;

  // Reads a first line beginning with "HTTP/" or "HTTPS/" (any case) as the
  // status line, then the rest as fields. A status code that is not a number
  // gives code 0 and an empty reason.
  void SetHeaderText(std::string_view text) override;
  std::string_view CookieFieldName() const override { return "SET-COOKIE"; }
  void Clear() override;

  int32_t StatusCode = 0;
  std::string StatusText;

 protected:
  // Each SET-COOKIE value is a field of its own, kept whole and sent on a
  // line of its own as the handler wrote it: the attributes after its ";"
  // (Path, HttpOnly, ...) belong to that one cookie. GetHeader of SET-COOKIE
  // answers the values joined by ";" (then the text of Cookies, when a
  // handler filled that).
  void AddCookie(std::string_view value) override;
  std::string CookieText() override;
};

class TZorServerResponse : public TZorResponse {
 public:
  TZorServerResponse();
  ~TZorServerResponse() override;
  // Back to status 200 "OK" with every flag false.
  void Clear() override;

  // The head of this response has been written.
  bool HeaderSent = false;
  // All body bytes the head announced were handed to the transport.
  bool Sent = false;
  // The response has completely gone out.
  bool Done = false;
  // Body bytes handed to the transport so far: the position of the next part
  // of a body.
  int64_t ContentOut = 0;
};

// Memory budgets: an idle keep-alive connection keeps one of each (the
// fields and request parts go back to the thread while it is idle).
static_assert(sizeof(TZorServerRequest) <= 80, "TZorServerRequest grew: every connection pays");
static_assert(sizeof(TZorServerResponse) <= 72, "TZorServerResponse grew: every connection pays");

}  // namespace zor
