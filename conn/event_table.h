// The event table of a connection component: every event a per-connection
// copy takes from its listener, in one shared block.
//
// A listener's events are set once, before it listens, and each accepted
// connection's copy takes all of them; holding them one pointer per event
// would cost every connection a pointer per event. So the events live in a
// table that the listener and its copies share (one pointer and a reference
// count), and setting an event on one object first gives that object a table
// of its own (copy on write): the objects it was copied to or from keep
// theirs, as if every event had been copied one by one.
//
// Each class level that adds events adds a table level (the connection's,
// then the server's, ...), derived from the one below; the levels form one
// line, so the deepest level a table has says which events it holds. An
// object's first table is made at its class's deepest level (a table is
// deepened only when a constructor sets an event before the derived part
// exists); a copy of the same class shares it, a copy of another class
// takes the events one by one.
//
// Events are reached through TZorEventRef, which reads like the event itself
// (test it, call it, assign a handler or nullptr to it).
//
// Threads: the count is atomic, as a copy made on the listener's thread goes
// away on its connection's thread. Reading and setting one object's events
// at once from two threads is not allowed, as with any field.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace zor {

// What every table level shares: the count and the level.
class TZorEventTableHead {
 public:
  // The first level (the connection's) is 0.
  static constexpr int kLevel = -1;
  TZorEventTableHead() = default;
  // A made copy starts with one holder; its level is the source's.
  TZorEventTableHead(const TZorEventTableHead& other) noexcept : level_(other.level_) {}
  // Assigning a table copies events only: level and count stay.
  TZorEventTableHead& operator=(const TZorEventTableHead&) noexcept { return *this; }
  virtual ~TZorEventTableHead() = default;

  // A copy of this table (same level, same events).
  virtual TZorEventTableHead* Clone() const = 0;
  // Copies this table's events into into, a table of this level or deeper.
  virtual void CopyTo(TZorEventTableHead& into) const = 0;

  int Level() const noexcept { return level_; }

 protected:
  int level_ = 0;

 private:
  friend class TZorEventTablePtr;
  std::atomic<long> refs_{1};
};

// A table level derived from Base; Self is the new level's own type.
template <class Self, class Base>
class TZorEventLevel : public Base {
 public:
  static constexpr int kLevel = Base::kLevel + 1;
  TZorEventLevel() noexcept { this->level_ = kLevel; }
  TZorEventTableHead* Clone() const override { return new Self(static_cast<const Self&>(*this)); }
  void CopyTo(TZorEventTableHead& into) const override {
    static_cast<Self&>(into) = static_cast<const Self&>(*this);
  }
};

// The shared pointer to an object's table (nullptr: no event set).
class TZorEventTablePtr {
 public:
  TZorEventTablePtr() noexcept = default;
  TZorEventTablePtr(const TZorEventTablePtr& other) noexcept : table_(other.table_) {
    if (table_) table_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  TZorEventTablePtr& operator=(const TZorEventTablePtr& other) noexcept {
    TZorEventTablePtr(other).swap(*this);
    return *this;
  }
  ~TZorEventTablePtr() { Drop(); }
  void swap(TZorEventTablePtr& other) noexcept { std::swap(table_, other.table_); }

  // The table as level Table, or nullptr when it holds no such level.
  template <class Table>
  const Table* Read() const noexcept {
    if (table_ == nullptr || table_->Level() < Table::kLevel) return nullptr;
    return static_cast<const Table*>(table_);
  }
  // The table as level Table, held by this object alone: a shared one is
  // copied first, a shallower one deepened (its events kept).
  // A first table is made by make (the owner's deepest level) when given.
  template <class Table>
  Table& Change(TZorEventTableHead* (*make)(const void* owner) = nullptr,
                const void* owner = nullptr) {
    const bool deep = table_ != nullptr && table_->Level() >= Table::kLevel;
    if (deep && table_->refs_.load(std::memory_order_acquire) == 1)
      return static_cast<Table&>(*table_);
    TZorEventTableHead* made = deep ? table_->Clone() : nullptr;
    if (made == nullptr) {
      made = make != nullptr ? make(owner) : nullptr;
      if (made == nullptr || made->Level() < Table::kLevel) {
        delete made;
        made = new Table;
      }
      if (table_ != nullptr) table_->CopyTo(*made);
    }
    Drop();
    table_ = made;
    return static_cast<Table&>(*made);
  }
  // Forget every event.
  void Clear() noexcept { Drop(); }
  // The same table (diagnostics and tests); two objects without events
  // share too.
  bool Shares(const TZorEventTablePtr& other) const noexcept { return table_ == other.table_; }

 private:
  void Drop() noexcept {
    if (table_ && table_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete table_;
    table_ = nullptr;
  }

  TZorEventTableHead* table_ = nullptr;
};

// One event of an object's table, as the object's On... accessor answers it:
// obj.OnConnect() = handler; if (obj.OnConnect()) obj.OnConnect().Get()(obj);
// Assigning one event's reference to another copies the handler.
template <class Table, class Fn>
class TZorEventRef {
 public:
  // make (with owner) makes the owner's first table, at its deepest level,
  // so that setting a deeper event later never replaces a table whose
  // handler may be running; without it the table is as deep as Table.
  TZorEventRef(TZorEventTablePtr& events, Fn Table::*field,
               TZorEventTableHead* (*make)(const void* owner) = nullptr,
               const void* owner = nullptr) noexcept
      : events_(&events), field_(field), make_(make), owner_(owner) {}
  TZorEventRef(const TZorEventRef&) noexcept = default;

  // The handler (an empty one when not set).
  const Fn& Get() const noexcept {
    static const Fn kNone;
    const Table* t = events_->template Read<Table>();
    return t != nullptr ? t->*field_ : kNone;
  }
  operator const Fn&() const noexcept { return Get(); }  // NOLINT: reads as the event
  explicit operator bool() const noexcept { return static_cast<bool>(Get()); }
  friend bool operator==(const TZorEventRef& e, std::nullptr_t) noexcept { return !e; }
  // Not callable itself (call Get()): a std::function made from a callable
  // reference would hold the reference, not the handler.

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TZorEventRef> &&
                                              std::is_constructible_v<Fn, F&&>>>
  TZorEventRef& operator=(F&& handler) {
    Fn fn(std::forward<F>(handler));
    // Clearing an event of a table that does not hold it changes nothing.
    if (!fn && events_->template Read<Table>() == nullptr) return *this;
    events_->template Change<Table>(make_, owner_).*field_ = std::move(fn);
    return *this;
  }
  TZorEventRef& operator=(const TZorEventRef& other) { return *this = Fn(other.Get()); }

 private:
  TZorEventTablePtr* events_;
  Fn Table::*field_;
  TZorEventTableHead* (*make_)(const void* owner);
  const void* owner_;
};

}  // namespace zor
