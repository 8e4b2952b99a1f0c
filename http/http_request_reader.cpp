#include "zor/http/http_request_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "zor/platform/ascii_text.h"
#include "zor/platform/sync.h"
#include "zor/platform/thread_spare.h"

namespace zor {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kCrLfCrLf = "\r\n\r\n";

// Whether the line holds " HTTP/" or " HTTPS/", compared after ASCII
// upper-casing: one look at each blank.
bool HoldsProtocolMark(std::string_view line) {
  for (size_t sp = line.find(' '); sp != std::string_view::npos; sp = line.find(' ', sp + 1)) {
    const std::string_view after = line.substr(sp + 1);
    if (after.size() < 5 || !EqualsUpper(after.substr(0, 4), "HTTP")) continue;
    if (after[4] == '/') return true;
    if (after.size() >= 6 && AsciiUpper(after[4]) == 'S' && after[5] == '/') return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A chunk-size line longer than this is refused: extensions are skipped, not
// collected without bound.
constexpr size_t kMaxChunkLine = 4096;

// The bytes a field name may hold (the token characters of HTTP): a blank
// before the colon, a control byte or a separator in a name is refused.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    t[static_cast<size_t>(c)] = t[static_cast<size_t>(c + 32)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A field line without its CR LF split into its name and its trimmed value.
// Answers false for a line that is no field: a folded line (one that starts
// with a blank), an empty name or one holding a byte other than a token
// character, no colon, or a CR or NUL in the value.
bool SplitFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t i = 0;
  while (i < line.size() && kTokenChars[static_cast<unsigned char>(line[i])]) ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return false;
  value = line.substr(i + 1);
  if (value.find('\r') != std::string_view::npos || value.find('\0') != std::string_view::npos)
    return false;
  name = line.substr(0, i);
  value = TrimControls(value);
  return true;
}

// Calls on_field(name, value) for each field line of a head or a trailer
// section (`lines`: the field lines, each ended by CR LF, without the empty
// line). Answers false at the first line that is no field or ends in a LF
// without CR.
template <typename OnField>
bool ForEachField(std::string_view lines, OnField&& on_field) {
  size_t pos = 0;
  while (pos < lines.size()) {
    // Found: the last line ends in CR LF.
    const size_t lf = lines.find('\n', pos);
    if (lf == pos || lines[lf - 1] != '\r') return false;
    std::string_view name, value;
    if (!SplitFieldLine(lines.substr(pos, lf - 1 - pos), name, value)) return false;
    on_field(name, value);
    pos = lf + 1;
  }
  return true;
}

// A decimal number of digits only; -1 for an empty text, any other byte or a
// value past 63 bits.
int64_t DecimalValue(std::string_view digits) {
  if (digits.empty()) return -1;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    const int d = c - '0';
    if (n > (INT64_MAX - d) / 10) return -1;
    n = n * 10 + d;
  }
  return n;
}

// A Content-Length value: a decimal number, or a list of equal numbers (as an
// intermediary joins repeated fields); -1 for anything else.
int64_t ContentLengthValue(std::string_view value, bool& listed) {
  int64_t length = -1;
  for (size_t pos = 0;;) {
    const size_t comma = value.find(',', pos);
    const int64_t n = DecimalValue(TrimControls(value.substr(pos, comma - pos)));
    if (n < 0 || (length >= 0 && n != length)) return -1;
    length = n;
    if (comma == std::string_view::npos) return length;
    listed = true;
    pos = comma + 1;
  }
}

// The codings of the Transfer-Encoding lines of a head, in order.
struct TransferCodings {
  bool seen = false;
  int codings = 0;
  int chunked = 0;
  bool last_chunked = false;
  void Add(std::string_view value);
  // nullptr when the body is chunked; else 400 for chunked more than once or
  // not last (and for no coding at all), 501 for any other coding.
  const HttpRefusal* Refusal() const;
};

void TransferCodings::Add(std::string_view value) {
  seen = true;
  for (size_t pos = 0;;) {
    const size_t comma = value.find(',', pos);
    const std::string_view coding = TrimControls(value.substr(pos, comma - pos));
    if (!coding.empty()) {
      ++codings;
      last_chunked = EqualsUpper(coding, "CHUNKED");
      if (last_chunked) ++chunked;
    }
    if (comma == std::string_view::npos) return;
    pos = comma + 1;
  }
}

const HttpRefusal* TransferCodings::Refusal() const {
  // Chunked more than once, or not last, leaves the body's end unknown.
  if (codings == 0 || chunked > 1 || (chunked == 1 && !last_chunked)) return &kRefuseBadRequest;
  if (codings > chunked) return &kRefuseNotImplemented;
  return nullptr;
}

// Input storage of connections that wait for their next request, kept per
// thread for the next read; a larger one goes back to the heap.
constexpr size_t kKeptInputCapacity = 4096;
using SpareInput = ThreadSpare<std::string, kKeptInputCapacity, struct SpareInputTag>;

// Input storage beyond this is given back as soon as the input is consumed:
// a read brings at most the socket's read size, so only a long head or a
// burst of pipelined requests makes more.
constexpr size_t kKeptReadCapacity = 128 * 1024;

// A partial head of this size or more grows by a quarter of what it holds
// (at least one read pass of the socket), not by doubling: its storage stays
// close to its bytes, and the budget counts the storage.
constexpr size_t kHeadGrowthFrom = 128 * 1024;
constexpr size_t kHeadGrowthRoom = 256 * 1024;

void ReleaseStorage(std::string& s) {
  s.clear();
  if (s.capacity() > kKeptReadCapacity) std::string().swap(s);
}
}  // namespace

// The connections whose heads are partial across reads, with the bytes they
// hold. Counting is an atomic add per read of a partial head; the list and
// its lock are touched when a head becomes partial, when it ends, and on the
// rare eviction.
struct PartialHeads {
  TZorCritSec lock;
  std::vector<HttpRequestReader*> list;  // guarded by lock
  std::atomic<uint64_t> total{0};

  void List(HttpRequestReader* r) {
    std::lock_guard<TZorCritSec> g(lock);
    if (r->listed_.load(std::memory_order_relaxed) || r->evicted_.load(std::memory_order_relaxed))
      return;
    r->list_pos_ = static_cast<uint32_t>(list.size());
    list.push_back(r);
    r->listed_.store(true, std::memory_order_release);
  }
  void UnlistLocked(HttpRequestReader* r) {
    if (!r->listed_.load(std::memory_order_relaxed)) return;
    HttpRequestReader* last = list.back();
    list[r->list_pos_] = last;
    last->list_pos_ = r->list_pos_;
    list.pop_back();
    r->listed_.store(false, std::memory_order_release);
  }
  void Reset() {
    std::lock_guard<TZorCritSec> g(lock);
    for (HttpRequestReader* r : list) {
      r->listed_.store(false, std::memory_order_relaxed);
      r->counted_.store(0, std::memory_order_relaxed);
      r->evicted_.store(false, std::memory_order_relaxed);
    }
    list.clear();
    total.store(0, std::memory_order_relaxed);
    PartialHeadBudget.store(256ull << 20, std::memory_order_relaxed);
  }
  void Unlist(HttpRequestReader* r) {
    std::lock_guard<TZorCritSec> g(lock);
    UnlistLocked(r);
  }
  // Gives up the largest partial heads until all hold at most seven eighths
  // of the budget; the others' hosts are woken to refuse theirs. A head
  // given up stays counted until its own thread has let it go, so that the
  // heads still growing meanwhile cannot take its place twice. Answers
  // whether self was given up (its caller refuses its own head).
  bool Evict(HttpRequestReader* self) {
    std::lock_guard<TZorCritSec> g(lock);
    const uint64_t budget = PartialHeadBudget.load(std::memory_order_relaxed);
    if (total.load(std::memory_order_relaxed) <= budget) return false;
    const uint64_t target = budget - budget / 8;
    // The sizes are taken once: the other heads go on growing on their own
    // threads, and a sort whose order changes under it runs past its ends.
    std::vector<std::pair<uint64_t, HttpRequestReader*>> by_size;
    by_size.reserve(list.size());
    for (HttpRequestReader* r : list)
      by_size.emplace_back(static_cast<uint64_t>(r->CountedHeadBytes()), r);
    std::sort(by_size.begin(), by_size.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // Bytes of heads given up whose threads have yet to let them go.
    uint64_t going = 0;
    for (const auto& [bytes, r] : by_size)
      if (r->evicted_.load(std::memory_order_relaxed)) going += bytes;
    bool self_out = false;
    for (const auto& [bytes, r] : by_size) {
      if (total.load(std::memory_order_relaxed) <= target + going) break;
      if (r->evicted_.load(std::memory_order_relaxed)) continue;
      const uint64_t n = bytes;
      if (r == self) {
        self_out = true;
        going += n;
        continue;
      }
      r->evicted_.store(true, std::memory_order_release);
      const auto before = static_cast<int64_t>(total.load(std::memory_order_relaxed));
      // Without threads of their own the host refuses at once (taking the
      // lock again on this thread): its bytes have left the total then.
      r->host_.ReaderWakeEvicted();
      if (before - static_cast<int64_t>(total.load(std::memory_order_relaxed)) <
          static_cast<int64_t>(n))
        going += n;
    }
    return self_out;
  }
};

namespace {
PartialHeads& Heads() {
  static PartialHeads heads;
  return heads;
}
}  // namespace

uint64_t PartialHeadBytes() { return Heads().total.load(std::memory_order_relaxed); }

size_t PartialHeadCount() {
  PartialHeads& heads = Heads();
  std::lock_guard<TZorCritSec> g(heads.lock);
  return heads.list.size();
}

void ResetPartialHeads() { Heads().Reset(); }

HttpRequestReader::~HttpRequestReader() { UncountPartialHead(); }

bool HttpRequestReader::GrowPartialHead() {
  const size_t held = buf_.size() - head_;
  if (held < kHeadGrowthFrom || buf_.capacity() - buf_.size() >= kHeadGrowthRoom) return true;
  const size_t capacity = held + std::max(kHeadGrowthRoom, held / 4);
  // Charged before it is taken, the old storage with it until the copy is
  // done: given up for the budget, the head is refused instead.
  if (!CountPartialHead(buf_.capacity() + capacity)) return false;
  std::string grown;
  grown.reserve(capacity);
  grown.append(buf_, head_, held);
  buf_.swap(grown);
  head_ = 0;
  std::string().swap(grown);
  return CountPartialHead(buf_.capacity());
}

bool HttpRequestReader::CountPartialHead(size_t bytes) {
  const int64_t now = static_cast<int64_t>(bytes);
  const int64_t before = counted_.exchange(now, std::memory_order_relaxed);
  if (now == before) return true;
  PartialHeads& heads = Heads();
  const uint64_t total =
      heads.total.fetch_add(static_cast<uint64_t>(now - before), std::memory_order_relaxed) +
      static_cast<uint64_t>(now - before);
  if (!listed_.load(std::memory_order_acquire)) {
    host_.ReaderCountsPartialHead();
    heads.List(this);
  }
  if (total <= PartialHeadBudget.load(std::memory_order_relaxed)) return true;
  return !heads.Evict(this);
}

void HttpRequestReader::UncountPartialHead() {
  const int64_t before = counted_.exchange(0, std::memory_order_relaxed);
  if (before != 0)
    Heads().total.fetch_sub(static_cast<uint64_t>(before), std::memory_order_relaxed);
  if (listed_.load(std::memory_order_acquire)) Heads().Unlist(this);
}

void HttpRequestReader::Evicted() {
  // A pass under way looks at the flag itself.
  if (!running_) RefuseEvicted();
}

bool HttpRequestReader::RefuseEvicted() {
  if (!evicted_.exchange(false, std::memory_order_acq_rel)) return false;
  // Past its head meanwhile, or refused already: nothing is held any more.
  if (refusing_ || head_read_ || InputEmpty()) return false;
  RefusePartialHead();
  return true;
}

void HttpRequestReader::RefusePartialHead() {
  if (!request_line_read_) {
    host_.ReaderResetRecords();
    ClearHeadState();
  }
  Invalid(kRefuseHeaderFieldsTooLarge);
  ReleaseStorage(buf_);
  head_ = 0;
}

void HttpRequestReader::SkipRestOfBody() {
  if (head_read_) skipping_body_ = true;
}

int64_t ChunkSizeValue(std::string_view line) {
  size_t i = 0;
  int64_t size = 0;
  for (; i < line.size(); ++i) {
    const int d = HexValue(line[i]);
    if (d < 0) break;
    if (size > (INT64_MAX >> 4)) return -1;
    size = size * 16 + d;
  }
  if (i == 0) return -1;
  // Blanks before the extensions, as common clients send them.
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size()) return size;
  if (line[i] != ';') return -1;
  for (++i; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c < 32 && c != '\t') || c == 127) return -1;
  }
  return size;
}

void HttpRequestReader::Consume(size_t n) {
  head_ += n;
  line_scan_ = 0;
  head_scan_ = 0;
}

void HttpRequestReader::TakeRawInput() {
  // Views into the buffer never outlive a pass, so the unparsed rest may be
  // moved to the front here; doing it only once half the buffer is consumed
  // keeps the moves amortised.
  if (head_ == buf_.size()) {
    ReleaseStorage(buf_);
    head_ = 0;
    // Storage of an idle connection's last request, given back: take the
    // thread's instead of growing from nothing.
    SpareInput::Take(buf_);
  } else if (head_ > 0 && head_ >= buf_.size() / 2) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  host_.ReaderRawRead(buf_);
}

void HttpRequestReader::ReleaseInput() {
  // A pass under way still looks into the buffer.
  if (!running_) DropEmptyInput();
}

void HttpRequestReader::DropEmptyInput() {
  if (!InputEmpty()) return;
  buf_.clear();
  head_ = 0;
  SpareInput::Give(buf_);
}

void HttpRequestReader::ResetConnection() {
  UncountPartialHead();
  evicted_.store(false, std::memory_order_relaxed);
  skipping_body_ = false;
  dropping_body_ = false;
  ReleaseStorage(buf_);
  head_ = 0;
  line_scan_ = 0;
  head_scan_ = 0;
  ClearHeadState();
  chunked_ = false;
  chunk_state_ = 0;
  input_waiting_ = false;
  refusing_ = false;
}

void HttpRequestReader::DataReceived() {
  // A trigger fired from here may complete the response and ask for the next
  // request at once; that nested call is folded into this loop instead of
  // parsing the same buffer twice.
  if (running_) {
    rerun_ = true;
    return;
  }
  struct RunningGuard {
    bool& flag;
    ~RunningGuard() { flag = false; }
  } guard{running_};
  running_ = true;
  do {
    rerun_ = false;
    Pass();
  } while (rerun_ && !refusing_);
}

void HttpRequestReader::Pass() {
  if (refusing_) {
    // The connection is closing after an invalid request: what still comes
    // is read off the socket and dropped.
    TakeRawInput();
    ReleaseStorage(buf_);
    head_ = 0;
    return;
  }
  if (evicted_.load(std::memory_order_relaxed) && RefuseEvicted()) return;
  if (host_.RequestComplete() && !host_.ResponseDone()) {
    input_waiting_ = true;
    // A crypt plug-in may need the bytes now (a handshake, say), so they are
    // taken and kept for the next request.
    if (InputEmpty() && host_.ReaderHasCryptPlugin()) TakeRawInput();
    return;
  }
  input_waiting_ = false;
  if (!head_read_ && counted_.load(std::memory_order_relaxed) != 0 && !GrowPartialHead()) {
    RefusePartialHead();
    return;
  }
  TakeRawInput();
  while (!InputEmpty()) {
    const size_t before = head_;
    if (!head_read_) {
      const HeadResult r = ParseHead();
      if (r == HeadResult::kInvalid) {
        ReleaseStorage(buf_);
        head_ = 0;
        return;
      }
      if (r == HeadResult::kIncomplete) {
        // A head partial across reads is counted against the budget of all
        // heads; given up there, it is refused like one over its limit.
        if (!CountPartialHead(buf_.capacity())) {
          RefusePartialHead();
          return;
        }
        host_.ReaderNeedMoreData();
        return;
      }
      if (counted_.load(std::memory_order_relaxed) != 0 || listed_.load(std::memory_order_relaxed))
        UncountPartialHead();
      // A long head, now in the records, need not stay in the input too
      // while its body comes (or waits).
      if (head_ > kKeptReadCapacity) {
        buf_.erase(0, head_);
        head_ = 0;
        buf_.shrink_to_fit();
      }
    }
    ProcessContent();
    if (refusing_) return;
    if (host_.RequestComplete() && !host_.ResponseDone()) {
      if (!InputEmpty()) input_waiting_ = true;
      return;
    }
    if (head_ == before) {
      host_.ReaderNeedMoreData();
      return;
    }
  }
  if (!host_.RequestComplete()) host_.ReaderNeedMoreData();
}

HttpRequestReader::HeadResult HttpRequestReader::Invalid(const HttpRefusal& refusal) {
  request_line_read_ = false;
  head_read_ = false;
  refusing_ = true;
  skipping_body_ = false;
  UncountPartialHead();
  host_.ReaderInvalidRequest(refusal);
  return HeadResult::kInvalid;
}

HttpRequestReader::HeadResult HttpRequestReader::ParseHead() {
  if (!request_line_read_) {
    const HeadResult r = ParseRequestLine();
    if (r != HeadResult::kComplete) return r;
  }
  return ParseHeaderFields();
}

HttpRequestReader::HeadResult HttpRequestReader::ParseRequestLine() {
  const std::string_view in = Input();
  const size_t cr = in.find(kCrLf, line_scan_);
  const bool found = cr != std::string_view::npos;
  // A line of up to MaxRequestSize bytes (at most the ceiling) is accepted;
  // without its CR LF yet, up to MaxRequestSize + 2 bytes may wait for it.
  if ((found && cr > max_request_size_) || (!found && in.size() > max_request_size_ + 2ull)) {
    host_.ReaderResetRecords();
    ClearHeadState();
    host_.SetRequestFileName(in);
    return Invalid(kRefuseUriTooLong);
  }
  if (!found) {
    line_scan_ = in.empty() ? 0 : in.size() - 1;
    return HeadResult::kIncomplete;
  }
  host_.ReaderResetRecords();
  ClearHeadState();
  const std::string_view line = in.substr(0, cr);
  // The view stays valid: consuming only moves the index.
  Consume(cr + 2);

  // A CR or LF inside the line would end it early for a reader that takes a
  // lone LF as a line end.
  if (!HoldsProtocolMark(line) || line.find('\r') != std::string_view::npos ||
      line.find('\n') != std::string_view::npos) {
    host_.SetRequestFileName(line);
    return Invalid(kRefuseBadRequest);
  }
  host_.SetRequestStarted(true);
  host_.SetRequestActive(true);
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    host_.SetRequestFileName(line);
    return Invalid(kRefuseBadRequest);
  }
  host_.SetRequestMethod(TrimControls(line.substr(0, sp)));
  const std::string_view rest = line.substr(sp + 1);
  const size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) {
    host_.SetRequestFileName(rest);
    return Invalid(kRefuseBadRequest);
  }
  // The target ends at the first space; the rest of a target that holds a
  // space is lost.
  const std::string_view target = rest.substr(0, sp2);
  const std::string_view protocol = rest.substr(sp2 + 1);
  const size_t slash = protocol.find('/');
  if (slash == std::string_view::npos) {
    host_.SetRequestFileName(target);
    return Invalid(kRefuseBadRequest);
  }
  if (protocol.substr(slash + 1, 3) == "1.0") {
    host_.SetRequestClose(true);
    host_.SetRequestHttp10();
  }
  const size_t q = target.find('?');
  if (q != std::string_view::npos) {
    host_.SetRequestQuery(target.substr(q + 1));
    host_.SetRequestFileName(target.substr(0, q));
  } else {
    host_.ClearRequestQuery();
    host_.SetRequestFileName(target);
  }
  request_line_read_ = true;
  return HeadResult::kComplete;
}

HttpRequestReader::HeadResult HttpRequestReader::ParseHeaderFields() {
  const std::string_view in = Input();
  if (in.size() >= 2 && in[0] == '\r' && in[1] == '\n') {
    Consume(2);
    head_read_ = true;
    chunked_ = false;
    dropping_body_ = false;
    body_in_ = 0;
    host_.ApplyRequestFixup();
    return HeadResult::kComplete;
  }
  const size_t p = FindFieldsEnd(in);
  if (OverHeaderLimit(in, p)) return Invalid(kRefuseHeaderFieldsTooLarge);
  if (p == std::string_view::npos) return HeadResult::kIncomplete;
  // The field lines with their CR LF; the view stays valid past Consume.
  const std::string_view lines = in.substr(0, p + 2);
  Consume(p + 4);
  head_read_ = true;
  dropping_body_ = false;
  body_in_ = 0;
  const HeadResult r = ReadHeaderFields(lines);
  // A body announced beyond MaxBodySize is refused before any of it is read.
  if (r == HeadResult::kComplete && max_body_size_ > 0 && !chunked_ && len_to_read_ > 0 &&
      static_cast<uint64_t>(len_to_read_) > max_body_size_)
    return Invalid(kRefuseContentTooLarge);
  return r;
}

size_t HttpRequestReader::FindFieldsEnd(std::string_view in) {
  const size_t p = in.find(kCrLfCrLf, head_scan_);
  if (p == std::string_view::npos) head_scan_ = in.size() >= 3 ? in.size() - 3 : 0;
  return p;
}

bool HttpRequestReader::OverHeaderLimit(std::string_view in, size_t fields_end) const {
  if (max_header_size_ == 0) return false;
  // fields_end is the length of the field lines before the terminating
  // CR LF CR LF.
  if (fields_end != std::string_view::npos) return fields_end + 1 > max_header_size_;
  return in.size() > max_header_size_ + 4ull;
}

HttpRequestReader::HeadResult HttpRequestReader::ReadHeaderFields(std::string_view lines) {
  // The fields the head's framing depends on. Content-Length and
  // Transfer-Encoding are checked over every line of their name; for the
  // others, as the record will hold them, a field set again replaces its
  // value, so the last line of a name counts.
  std::string_view connection, content_type, expect, length_name;
  int64_t content_length = -1;
  bool length_refused = false;
  bool length_listed = false;
  TransferCodings codings;
  const bool fields = ForEachField(lines, [&](std::string_view name, std::string_view value) {
    host_.SetRequestHeader(name, value);
    switch (name.size()) {
      case 6:
        if (EqualsUpper(name, "EXPECT")) expect = value;
        break;
      case 10:
        if (EqualsUpper(name, "CONNECTION")) connection = value;
        break;
      case 12:
        if (EqualsUpper(name, "CONTENT-TYPE")) content_type = value;
        break;
      case 14:
        if (EqualsUpper(name, "CONTENT-LENGTH")) {
          // Every line must agree, so that no reader in front of this one
          // can frame the body by another of them.
          const int64_t n = ContentLengthValue(value, length_listed);
          if (n < 0 || (content_length >= 0 && n != content_length)) length_refused = true;
          content_length = n;
          length_name = name;
        }
        break;
      case 17:
        if (EqualsUpper(name, "TRANSFER-ENCODING")) codings.Add(value);
        break;
      default:
        break;
    }
  });
  if (!fields || length_refused) return Invalid(kRefuseBadRequest);
  // A body framed both ways is read differently by different readers.
  if (codings.seen && !length_name.empty()) return Invalid(kRefuseBadRequest);
  if (codings.seen) {
    if (const HttpRefusal* refusal = codings.Refusal()) return Invalid(*refusal);
  }
  if (content_length >= 0) {
    len_to_read_ = content_length;
    // The record's field reads as one number, also where a list came.
    if (length_listed) host_.SetRequestHeader(length_name, std::to_string(content_length));
  }
  if (!connection.empty()) {
    if (EqualsUpper(connection, "CLOSE"))
      host_.SetRequestClose(true);
    else if (EqualsUpper(connection, "KEEP-ALIVE"))
      host_.SetRequestClose(false);
  }
  chunked_ = codings.seen;
  chunk_state_ = 0;
  if (content_type.size() >= 19 && EqualsUpper(content_type.substr(0, 19), "MULTIPART/FORM-DATA")) {
    const size_t k = FindUpper(content_type, "BOUNDARY=");
    if (k != std::string_view::npos) {
      std::string_view delimiter = content_type.substr(k + 9);
      if (!delimiter.empty() && delimiter.front() == '"' && delimiter.back() == '"')
        delimiter =
            delimiter.size() >= 2 ? delimiter.substr(1, delimiter.size() - 2) : std::string_view();
      host_.SetRequestFormDelimiter(delimiter);
    }
  }
  if (!expect.empty()) host_.SetRequestExpect(EqualsUpper(expect, "100-CONTINUE"));
  host_.ApplyRequestFixup();
  return HeadResult::kComplete;
}

void HttpRequestReader::FireDataReceived() {
  host_.ReaderFireDataReceived();
  host_.SetRequestStarted(false);
  AfterBodyEvent();
}

// Body bytes are held only for a provider that reads them: what the
// accepting provider left in the content buffer after its event is dropped
// unless it declares that it reads bodies; once the response head is out or
// no provider took the request, the rest of the body is not handed on at all.
void HttpRequestReader::AfterBodyEvent() {
  if (dropping_body_ || skipping_body_ || refusing_ || (body_in_ == 0 && !head_read_)) return;
  bool drop_rest = false;
  if (!host_.ReaderKeepsUnreadBody(drop_rest)) host_.ReaderDropContent();
  dropping_body_ = drop_rest;
}

bool HttpRequestReader::BodyTooLarge(int64_t n) {
  return max_body_size_ > 0 && !dropping_body_ &&
         static_cast<uint64_t>(body_in_ + n) > max_body_size_;
}

void HttpRequestReader::TakeBody(std::string_view bytes) {
  if (skipping_body_ || bytes.empty()) return;
  const int64_t n = static_cast<int64_t>(bytes.size());
  body_in_ += n;
  host_.AddRequestContentIn(n);
  if (!dropping_body_) host_.ReaderAppendContent(bytes);
}

void HttpRequestReader::BodyComplete() {
  head_read_ = false;
  request_line_read_ = false;
  if (skipping_body_) {
    // The records belong to the next request already.
    skipping_body_ = false;
    len_to_read_ = 0;
    return;
  }
  host_.SetRequestComplete(true);
}

void HttpRequestReader::ProcessContent() {
  // The rest of a body whose response is done, its end included, has no
  // request to tell.
  const bool do_trigger = !skipping_body_;
  if (chunked_)
    ProcessChunked(do_trigger);
  else
    ProcessFixed(do_trigger);
}

void HttpRequestReader::ProcessChunked(bool do_trigger) {
  if (chunk_state_ == 0 && !InputEmpty()) {
    const std::string_view in = Input();
    const size_t c = in.find(kCrLf, line_scan_);
    // Without its CR LF yet, the line is at least one byte shorter than the
    // buffer (its last byte may be the CR).
    if (c != std::string_view::npos ? c > kMaxChunkLine : in.size() > kMaxChunkLine + 1) {
      Invalid(kRefuseBadRequest);
      return;
    }
    if (c != std::string_view::npos) {
      const int64_t size = ChunkSizeValue(in.substr(0, c));
      if (size < 0) {
        Invalid(kRefuseBadRequest);
        return;
      }
      Consume(c + 2);
      len_to_read_ = size;
      chunk_state_ = 1;
    } else {
      line_scan_ = in.size() - 1;
    }
  }
  if (chunk_state_ == 1 && !InputEmpty()) {
    const std::string_view in = Input();
    const int64_t n = static_cast<int64_t>(in.size());
    if (BodyTooLarge(n < len_to_read_ ? n : len_to_read_)) {
      Invalid(kRefuseContentTooLarge);
      return;
    }
    if (n < len_to_read_) {
      len_to_read_ -= n;
      TakeBody(in);
      Consume(in.size());
      if (do_trigger) FireDataReceived();
    } else if (len_to_read_ > 0) {
      const size_t len = static_cast<size_t>(len_to_read_);
      TakeBody(in.substr(0, len));
      Consume(len);
      len_to_read_ = 0;
      chunk_state_ = 2;
    } else {
      chunk_state_ = 3;
    }
  }
  if (chunk_state_ == 2 && InputSize() >= 2) {
    if (Input().substr(0, 2) != kCrLf) {
      Invalid(kRefuseBadRequest);
      return;
    }
    len_to_read_ = -1;
    Consume(2);
    chunk_state_ = 0;
    if (do_trigger) FireDataReceived();
  }
  if (chunk_state_ == 3 && !InputEmpty()) ReadTrailer(do_trigger);
}

void HttpRequestReader::ReadTrailer(bool do_trigger) {
  // The trailer fields after the zero-size chunk are checked like head
  // fields and dropped, up to the empty line that ends the body; bounded
  // like a head.
  const std::string_view in = Input();
  size_t end = 2;
  if (in.size() < 2 || in[0] != '\r' || in[1] != '\n') {
    const size_t p = FindFieldsEnd(in);
    if (OverHeaderLimit(in, p)) {
      Invalid(kRefuseHeaderFieldsTooLarge);
      return;
    }
    if (p == std::string_view::npos) return;
    if (!ForEachField(in.substr(0, p + 2), [](std::string_view, std::string_view) {})) {
      Invalid(kRefuseBadRequest);
      return;
    }
    end = p + 4;
  }
  len_to_read_ = -1;
  Consume(end);
  BodyComplete();
  if (do_trigger) FireDataReceived();
}

void HttpRequestReader::ProcessFixed(bool do_trigger) {
  if (len_to_read_ > 0) {
    const std::string_view in = Input();
    const int64_t n = static_cast<int64_t>(in.size());
    if (BodyTooLarge(n < len_to_read_ ? n : len_to_read_)) {
      Invalid(kRefuseContentTooLarge);
      return;
    }
    if (n < len_to_read_) {
      TakeBody(in);
      len_to_read_ -= n;
      Consume(in.size());
    } else {
      const size_t len = static_cast<size_t>(len_to_read_);
      TakeBody(in.substr(0, len));
      Consume(len);
      len_to_read_ = 0;
      BodyComplete();
    }
  } else {
    BodyComplete();
  }
  if (do_trigger) FireDataReceived();
}

}  // namespace zor
