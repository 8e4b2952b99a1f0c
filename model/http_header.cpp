#include "zor/model/http_header.h"

#include <charconv>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "zor/log/log_files.h"
#include "zor/model/convert_error.h"
#include "zor/platform/ascii_text.h"
#include "zor/platform/exact_cast.h"

namespace zor {

namespace {

void LogDestroy(const char* where, const std::exception& e) noexcept {
  if (LogExceptions) LogException(where, e, "ERROR");
}

// A field's object as its text holder, or null. The holders this record
// makes are of exactly that class; every response reads and writes its
// fields through here several times.
TStringObject* AsHolder(FastListObject* obj) { return ExactFirstCast<TStringObject>(obj); }

// A signed decimal number: an optional sign and at least one digit, nothing
// else. Hex forms and blanks inside are not numbers.
template <class Int>
bool ParseDecimal(std::string_view text, Int& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Accumulate negatively so that the most negative value fits too.
  Int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const Int digit = static_cast<Int>(c - '0');
    if (value < (std::numeric_limits<Int>::min() + digit) / 10) return false;
    value = static_cast<Int>(value * 10 - digit);
  }
  if (!negative) {
    if (value == std::numeric_limits<Int>::min()) return false;
    value = static_cast<Int>(-value);
  }
  out = value;
  return true;
}

}  // namespace

// ---- TZorInfo ----

TZorInfo::~TZorInfo() { Clear(); }

namespace {

// The entry of that name (ASCII case ignored) in a list of named entries, or
// null: the few names of a request are compared in place, one by one.
template <class List>
auto FindNamed(List& list, std::string_view name) -> decltype(&list[0]) {
  // The name as it was set (the usual case: a provider looking up its own
  // name for every piece of a file) needs no case-blind compare.
  for (size_t i = 0; i < list.Size(); ++i)
    if (list[i].name == name) return &list[i];
  for (size_t i = 0; i < list.Size(); ++i)
    if (EqualsNoCase(list[i].name, name)) return &list[i];
  return nullptr;
}

}  // namespace

const TZorInfo::TextEntry* TZorInfo::FindText(std::string_view name) const {
  return FindNamed(values_, name);
}

TZorInfo::TextEntry* TZorInfo::FindText(std::string_view name) { return FindNamed(values_, name); }

const TZorInfo::ObjEntry* TZorInfo::FindObj(std::string_view name) const {
  return FindNamed(objects_, name);
}

TZorInfo::ObjEntry* TZorInfo::FindObj(std::string_view name) { return FindNamed(objects_, name); }

std::string TZorInfo::Text(std::string_view name) const {
  const TextEntry* found = FindText(name);
  return found != nullptr ? found->value : std::string();
}

const std::string* TZorInfo::TextRef(std::string_view name) const {
  const TextEntry* found = FindText(name);
  return found != nullptr ? &found->value : nullptr;
}

bool TZorInfo::HasText(std::string_view name) const { return FindText(name) != nullptr; }

void TZorInfo::SetText(std::string_view name, std::string_view value) {
  if (TextEntry* found = FindText(name)) {
    found->value.assign(value);
    return;
  }
  TextEntry& added = values_.PushBack({});
  added.name.assign(name);
  added.value.assign(value);
}

TZorInfoObject* TZorInfo::Obj(std::string_view name) const {
  const ObjEntry* found = FindObj(name);
  return found != nullptr ? found->object : nullptr;
}

void TZorInfo::SetObj(std::string_view name, std::unique_ptr<TZorInfoObject> obj) {
  if (ObjEntry* found = FindObj(name)) {
    TZorInfoObject* old = found->object;
    if (old == obj.get()) {
      obj.release();
      return;
    }
    found->object = obj.release();
    DisposeObj(found->name, old);
  } else if (obj) {
    ObjEntry& added = objects_.PushBack({});
    added.name.assign(name);
    added.object = obj.release();
  }
}

void TZorInfo::DisposeObj(std::string_view name, TZorInfoObject* obj) noexcept {
  if (obj == nullptr) return;
  try {
    obj->Dispose();
  } catch (const std::exception& e) {
    if (LogExceptions || LogInfo)
      LogException("TZorInfo.Clear Obj(" + std::string(name) + ")", e, "INFO");
  } catch (...) {
    if (LogExceptions || LogInfo)
      LogException("TZorInfo.Clear Obj(" + std::string(name) + ")", std::current_exception(),
                   "INFO");
  }
  delete obj;
}

void TZorInfo::Clear() {
  // Emptying an entry keeps its strings' storage (only a long text's goes):
  // the next request that sets a text here copies into it.
  for (size_t i = 0; i < values_.Size(); ++i) {
    if (values_[i].value.capacity() > kKeptTextCapacity) std::string().swap(values_[i].value);
    if (values_[i].name.capacity() > kKeptTextCapacity) std::string().swap(values_[i].name);
  }
  values_.Clear();
  for (size_t i = 0; i < objects_.Size(); ++i) {
    TZorInfoObject* obj = objects_[i].object;
    objects_[i].object = nullptr;
    if (obj != nullptr) DisposeObj(objects_[i].name, obj);
  }
  objects_.Clear();
}

// ---- TZorHttpHeader ----

namespace {

// Cleared stores a thread keeps for the records it fills next: enough for
// the requests it serves at once, so that neither a request allocates one
// nor an idle connection holds one.
constexpr size_t kSpareStores = 16;

template <class Store>
struct SpareStores {
  std::unique_ptr<Store> stores[kSpareStores];
  size_t count = 0;
  // Up once the thread's spares are gone (thread end): a record cleared
  // after that, by another thread-end destructor, frees its store.
  bool closed = false;

  ~SpareStores() {
    for (size_t i = 0; i < count; ++i) stores[i].reset();
    count = 0;
    closed = true;
  }

  static SpareStores& Mine() {
    thread_local SpareStores spares;
    return spares;
  }
};

// The thread's spare store of that kind, or a new one.
template <class Store>
std::unique_ptr<Store> TakeSpare() {
  auto& spares = SpareStores<Store>::Mine();
  return spares.count > 0 && !spares.closed ? std::move(spares.stores[--spares.count])
                                            : std::make_unique<Store>();
}

// store, already cleared, to the thread's spare ones (or freed when they are
// full); store is left empty.
template <class Store>
void GiveSpare(std::unique_ptr<Store>& store) noexcept {
  if (store == nullptr) return;
  auto& spares = SpareStores<Store>::Mine();
  if (spares.count < kSpareStores && !spares.closed) {
    spares.stores[spares.count++] = std::move(store);
  } else {
    store.reset();
  }
}

}  // namespace

TZorHttpHeader::~TZorHttpHeader() {
  ClearHeader();
  // Freed, not kept: a record may go at thread or program end, after the
  // thread's spare stores.
  store_.reset();
}

std::unique_ptr<TStringObject> TZorHttpHeader::TakeHolder(std::string_view value) {
  FieldStore& store = Store();
  if (store.spare_count == 0) return std::make_unique<TStringObject>(std::string(value));
  std::unique_ptr<TStringObject> holder = std::move(store.spare_holders[--store.spare_count]);
  holder->Value.assign(value);
  return holder;
}

TZorHttpHeader::FieldStore& TZorHttpHeader::Store() {
  if (store_ == nullptr) store_ = TakeSpare<FieldStore>();
  return *store_;
}

void TZorHttpHeader::ClearHeader() noexcept {
  try {
    if (store_ == nullptr) return;
    store_->cookies.reset();
    store_->wire.Clear();
    // The store goes back to the thread's spares, so the next record filled
    // on the thread finds the first block of entries and its index nodes
    // ready; only a list that grew beyond one block gives its blocks back.
    // The first few value holders stay with the store as well.
    tZorFastStrObjList& fields = store_->fields;
    const int32_t count = fields.Count();
    for (int32_t i = 0; i < count; ++i) {
      FastListObject* obj = fields.GetObject(i);
      fields.SetObject(i, nullptr);
      auto* holder = AsHolder(obj);
      if (holder != nullptr && store_->spare_count < FieldStore::kSpareHolders &&
          holder->Value.capacity() <= FieldStore::kSpareHolderBytes) {
        holder->Value.clear();
        store_->spare_holders[store_->spare_count++].reset(holder);
      } else {
        delete obj;
      }
    }
    if (count > tZorFastStrObjList::kBlockEntries)
      fields.ReleaseBlocks();
    else
      fields.Clear();
  } catch (const std::exception& e) {
    LogDestroy("TZorHttpHeader.Destroy", e);
  }
}

void TZorHttpHeader::Clear() {
  ClearHeader();
  GiveSpare(store_);
}

bool TZorHttpHeader::IsCookieField(std::string_view name) const {
  return EqualsUpper(name, CookieFieldName());
}

bool TZorHttpHeader::IsCookieFieldUpper(std::string_view upper_name) const {
  return upper_name == CookieFieldName();
}

TZorHttpValues& TZorHttpHeader::Cookies() {
  FieldStore& store = Store();
  if (!store.cookies) store.cookies = std::make_unique<TZorHttpValues>();
  return *store.cookies;
}

bool TZorHttpHeader::HasCookieText() { return HasCookies() && !store_->cookies->Text().empty(); }

void TZorHttpHeader::AddCookie(std::string_view value) {
  TZorHttpValues& cookies = Cookies();
  if (cookies.Unparsed()) {
    // Nothing was taken apart yet, so appending gives what setting the joined
    // text would, without writing out again what is held: a long cookie text
    // lives in a temporary file, and a request may carry many Cookie lines.
    if (cookies.HoldsNoText()) {
      cookies.AddText(value);
    } else {
      std::string more;
      more.reserve(value.size() + 1);
      more += ';';
      more.append(value);
      cookies.AddText(more);
    }
    return;
  }
  std::string text = cookies.Text();
  // ";" separates cookies; the text is set anew (not appended) so that the
  // values are parsed once from the whole of it.
  if (!text.empty()) {
    text += ';';
    text.append(value);
    cookies.SetText(text);
  } else {
    cookies.SetText(value);
  }
}

void TZorHttpHeader::StoreField(int32_t index, std::string_view value) {
  tZorFastStrObjList& fields = Store().fields;
  FastListObject* obj = fields.GetObject(index);
  if (auto* holder = AsHolder(obj)) {
    holder->Value = std::string(value);
    return;
  }
  fields.SetObject(index, TakeHolder(value).release());
  delete obj;
}

void TZorHttpHeader::AddWireField(std::string_view name, std::string_view value) {
  if (IsCookieField(name)) {
    AddCookie(value);
    return;
  }
  FieldStore& store = Store();
  if (store.fields.Count() > 0) {
    SetHeader(name, value);
    return;
  }
  store.wire.Add(name, value);
}

void TZorHttpHeader::UnwireFor(std::string_view name) {
  WireFields& wire = Store().wire;
  tZorFastStrObjList& fields = Store().fields;
  std::string_view found;
  if (!wire.Find(name, found)) return;
  // The wire fields keep their places before the fields set since.
  std::vector<std::pair<std::string, FastListObject*>> later;
  for (int32_t i = 0; i < fields.Count(); ++i)
    later.emplace_back(fields.GetName(i), fields.GetObject(i));
  fields.Clear();
  const int32_t count = wire.Count();
  for (int32_t i = 0; i < count; ++i) {
    auto holder = TakeHolder(wire.Value(i));
    fields.Add(wire.Name(i), holder.get());
    holder.release();
  }
  wire.Clear();
  for (auto& [field_name, object] : later) fields.Add(field_name, object);
}

void TZorHttpHeader::SetHeader(std::string_view name, std::string_view value) {
  if (IsCookieField(name)) {
    AddCookie(value);
    return;
  }
  FieldStore& store = Store();
  if (!store.wire.Empty()) UnwireFor(name);
  const int32_t index = store.fields.Find(name);
  if (index >= 0) {
    StoreField(index, value);
    return;
  }
  auto holder = TakeHolder(value);
  store.fields.Add(name, holder.get());
  holder.release();
}

void TZorHttpHeader::SetHeaderUpper(std::string_view upper_name, std::string_view value) {
  if (IsCookieFieldUpper(upper_name)) {
    AddCookie(value);
    return;
  }
  FieldStore& store = Store();
  if (!store.wire.Empty()) UnwireFor(upper_name);
  const int32_t index = store.fields.FindUpper(upper_name);
  if (index >= 0) {
    StoreField(index, value);
    return;
  }
  auto holder = TakeHolder(value);
  store.fields.AddUpper(upper_name, holder.get());
  holder.release();
}

std::string TZorHttpHeader::CookieText() {
  return HasCookies() ? store_->cookies->Text() : std::string();
}

void TZorHttpHeader::AddRepeatedFieldUpper(std::string_view upper_name, std::string_view value) {
  auto holder = TakeHolder(value);
  Store().fields.AddUpper(upper_name, holder.get());
  holder.release();
}

std::string TZorHttpHeader::RepeatedFieldValues(std::string_view upper_name) {
  std::string joined;
  if (store_ == nullptr) return joined;
  const tZorFastStrObjList& fields = store_->fields;
  const int32_t count = fields.Count();
  for (int32_t i = 0; i < count; ++i) {
    if (fields.GetName(i) != upper_name) continue;
    auto* holder = AsHolder(fields.GetObject(i));
    if (holder == nullptr) continue;
    if (!joined.empty()) joined += ';';
    joined += holder->Value;
  }
  return joined;
}

std::string_view TZorHttpHeader::FieldView(std::string_view upper_name) {
  if (store_ == nullptr) return {};
  std::string_view wired;
  if (store_->wire.Find(upper_name, wired)) return wired;
  const int32_t index = store_->fields.FindUpper(upper_name);
  if (index < 0) return {};
  auto* holder = AsHolder(store_->fields.GetObject(index));
  return holder ? std::string_view(holder->Value) : std::string_view();
}

std::string TZorHttpHeader::GetHeader(std::string_view upper_name) {
  if (IsCookieFieldUpper(upper_name)) return CookieText();
  return std::string(FieldView(upper_name));
}

int32_t TZorHttpHeader::FieldCount() {
  int32_t count = store_ != nullptr ? store_->wire.Count() + store_->fields.Count() : 0;
  if (HasCookieText()) count += store_->cookies->ItemCount();
  return count;
}

std::string TZorHttpHeader::FieldName(int32_t index) {
  if (index < 0) return {};
  const int32_t wired = store_ != nullptr ? store_->wire.Count() : 0;
  const int32_t set = store_ != nullptr ? store_->fields.Count() : 0;
  if (index < wired) return std::string(store_->wire.Name(index));
  if (index - wired < set) return store_->fields.GetName(index - wired);
  if (index < FieldCount()) return std::string(CookieFieldName());
  return {};
}

std::string TZorHttpHeader::FieldValue(int32_t index) {
  if (index < 0) return {};
  const int32_t wired = store_ != nullptr ? store_->wire.Count() : 0;
  const int32_t set = store_ != nullptr ? store_->fields.Count() : 0;
  if (index < wired) return std::string(store_->wire.Value(index));
  if (index - wired < set) {
    auto* holder = AsHolder(store_->fields.GetObject(index - wired));
    return holder ? holder->Value : std::string();
  }
  if (index < FieldCount()) {
    const int32_t j = index - wired - set;
    return store_->cookies->ItemName(j) + "=" + store_->cookies->ItemValue(j);
  }
  return {};
}

std::string TZorHttpHeader::HeaderText() {
  std::string out;
  const int32_t count = FieldCount();
  for (int32_t i = 0; i < count; ++i) {
    std::string value = FieldValue(i);
    if (value.empty()) continue;
    out.append(FieldName(i)).append(": ").append(value).append("\r\n");
  }
  return out;
}

void TZorHttpHeader::AppendHeaderText(std::string& out) {
  if (store_ != nullptr) {
    WireFields& wire = store_->wire;
    const int32_t wired = wire.Count();
    for (int32_t i = 0; i < wired; ++i) {
      const std::string_view value = wire.Value(i);
      if (value.empty()) continue;
      out.append(wire.Name(i)).append(": ").append(value).append("\r\n");
    }
    const tZorFastStrObjList& fields = store_->fields;
    const int32_t count = fields.Count();
    for (int32_t i = 0; i < count; ++i) {
      auto* holder = AsHolder(fields.GetObject(i));
      if (holder == nullptr || holder->Value.empty()) continue;
      out.append(fields.GetName(i)).append(": ").append(holder->Value).append("\r\n");
    }
  }
  if (!HasCookieText()) return;
  const int32_t cookies = store_->cookies->ItemCount();
  for (int32_t j = 0; j < cookies; ++j) {
    out.append(CookieFieldName()).append(": ").append(store_->cookies->ItemName(j)).append("=");
    out.append(store_->cookies->ItemValue(j)).append("\r\n");
  }
}

void TZorHttpHeader::SetHeaderText(std::string_view text) {
  if (text.empty()) return;
  // The text is read as if one LF followed it, so that a last line without an
  // end is still taken.
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    // An empty line ended by a bare LF ends the fields (one ended by CR LF
    // does not: its CR counts as its text).
    if (lf == start) break;
    std::string_view line = text.substr(start, lf - start);
    if (line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      SetHeader(TrimControls(line.substr(0, colon)), TrimControls(line.substr(colon + 1)));
    }
    if (lf >= text.size()) break;
    start = lf + 1;
  }
}

int64_t TZorHttpHeader::ContentLength() {
  int64_t length = 0;
  FindContentLength(length);
  return length;
}

bool TZorHttpHeader::FindContentLength(int64_t& length) {
  // Read in place: the writer asks for it with every response.
  const std::string_view value = FieldView("CONTENT-LENGTH");
  if (value.empty()) return false;
  int64_t parsed = 0;
  if (!ParseDecimal(TrimControls(value), parsed))
    throw EConvertError("\"" + std::string(value) + "\" is not a valid integer value");
  length = parsed;
  return true;
}

void TZorHttpHeader::SetContentLength(int64_t length) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, length);
  SetHeaderUpper("CONTENT-LENGTH",
                 std::string_view(digits, static_cast<size_t>(written.ptr - digits)));
}

// ---- TZorRequest ----

TZorRequest::~TZorRequest() {
  try {
    ClearRequest();
  } catch (const std::exception& e) {
    LogDestroy("TZorRequest.Destroy", e);
  }
  // Freed, not kept, as the header's store (~TZorHttpHeader).
  parts_.reset();
}

void TZorRequest::ClearRequest() noexcept {
  if (parts_ != nullptr) {
    if (parts_->info) parts_->info->Clear();
    parts_->info_used = false;
    parts_->query.reset();
    parts_->form_values.reset();
    parts_->method.clear();
  }
  FileName.clear();
  Close = false;
  Http10 = false;
}

void TZorRequest::Clear() {
  TZorHttpHeader::Clear();
  ClearRequest();
  GiveSpare(parts_);
}

TZorRequest::RequestParts& TZorRequest::Parts() {
  if (parts_ == nullptr) parts_ = TakeSpare<RequestParts>();
  return *parts_;
}

const std::string& TZorRequest::Method() const {
  static const std::string kNone;
  return parts_ != nullptr ? parts_->method : kNone;
}

TZorInfo& TZorRequest::Info() {
  RequestParts& parts = Parts();
  if (!parts.info) parts.info = std::make_unique<TZorInfo>();
  parts.info_used = true;
  return *parts.info;
}

TZorHttpValues& TZorRequest::Query() {
  RequestParts& parts = Parts();
  if (!parts.query) parts.query = std::make_unique<TZorHttpValues>();
  return *parts.query;
}

TZorHttpValues& TZorRequest::FormValues() {
  RequestParts& parts = Parts();
  if (!parts.form_values) parts.form_values = std::make_unique<TZorHttpValues>();
  return *parts.form_values;
}

void TZorRequest::SetMethod(std::string_view method) {
  std::string upper = AsciiUpper(method);
  if (upper != Method()) Parts().method = std::move(upper);
}

namespace {

// "HTTP/1." or "HTTPS/1." and one more character at the end, as written.
bool EndsWithVersion(std::string_view line) {
  if (line.size() <= 7) return false;
  const std::string_view body = line.substr(0, line.size() - 1);
  return body.ends_with("HTTP/1.") || body.ends_with("HTTPS/1.");
}

}  // namespace

void TZorRequest::SetHeaderText(std::string_view text) {
  std::string all(text);
  all += "\r\n";
  std::string_view rest = all;
  const std::string_view first = rest.substr(0, rest.find("\r\n"));
  if (EndsWithVersion(first)) {
    rest.remove_prefix(first.size() + 2);
    const size_t space = first.find(' ');
    if (space != std::string_view::npos) {
      SetMethod(first.substr(0, space));
      const std::string_view after = first.substr(space + 1);
      const size_t space2 = after.find(' ');
      if (space2 != std::string_view::npos) {
        const std::string_view target = after.substr(0, space2);
        const size_t q = target.find('?');
        const std::string_view path = target.substr(0, q);
        if (q != std::string_view::npos) {
          Query().SetText(target.substr(q + 1));
        } else if (HasQuery()) {
          parts_->query->Clear();
        }
        if (FileName.empty()) FileName = std::string(path);
      }
    }
  }
  TZorHttpHeader::SetHeaderText(rest);
}

// ---- TZorServerRequest ----

TZorServerRequest::~TZorServerRequest() = default;

void TZorServerRequest::Clear() {
  TZorRequest::Clear();
  Started = false;
  Complete = false;
  Accepted = false;
  ContentIn = 0;
}

// ---- TZorResponse ----

TZorResponse::~TZorResponse() = default;

void TZorResponse::Clear() { TZorHttpHeader::Clear(); }

void TZorResponse::AddCookie(std::string_view value) {
  AddRepeatedFieldUpper(CookieFieldName(), value);
}

std::string TZorResponse::CookieText() {
  std::string text = RepeatedFieldValues(CookieFieldName());
  const std::string parsed = TZorHttpHeader::CookieText();
  if (!text.empty() && !parsed.empty()) text += ';';
  return text + parsed;
}

void TZorResponse::SetHeaderText(std::string_view text) {
  std::string all(text);
  all += "\r\n";
  std::string_view rest = all;
  if (rest.size() > 6 &&
      (AsciiUpper(rest.substr(0, 5)) == "HTTP/" || AsciiUpper(rest.substr(0, 6)) == "HTTPS/")) {
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    rest.remove_prefix(line.size() + 2);
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      StatusCode = 0;
      StatusText.clear();
      line.remove_prefix(space + 1);
      const size_t space2 = line.find(' ');
      if (space2 != std::string_view::npos) {
        const std::string_view code = line.substr(0, space2);
        const std::string_view reason = line.substr(space2 + 1);
        int32_t number = 0;
        if (!code.empty() && !reason.empty() && ParseDecimal(code, number)) {
          StatusCode = number;
          StatusText = std::string(reason);
        }
      }
    }
  }
  TZorHttpHeader::SetHeaderText(rest);
}

// ---- TZorServerResponse ----

TZorServerResponse::TZorServerResponse() {
  StatusCode = 200;
  StatusText = "OK";
}

TZorServerResponse::~TZorServerResponse() = default;

void TZorServerResponse::Clear() {
  TZorResponse::Clear();
  StatusCode = 200;
  StatusText = "OK";
  HeaderSent = false;
  Sent = false;
  Done = false;
  ContentOut = 0;
}

}  // namespace zor
