// Part of the records of model/http_header.h, not used on its own: the header
// fields of a request as read from the wire, held compactly so that a parsed
// head costs at most twice its own bytes however many fields it has.
//
// One text holds every field in the order of arrival, each as its name and
// its value with their lengths in front (one byte each below 128 bytes); an
// index of the fields' places, sorted by name without regard to ASCII
// letter case, finds a name in a binary search. Fields are added as they are
// read and settled at the first look: a name given again keeps the place and
// the letter case of its first line and takes the value of its last, as
// setting a field again does.
//
// A field line on the wire takes at least its name, its value, the colon and
// CR LF; held here it takes its name, its value, the two length bytes and
// four bytes of index, so never more than twice the line. Owned by its
// record; one thread at a time, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zor {

class WireFields {
 public:
  // Appends a field; a name already given is settled at the next look.
  void Add(std::string_view name, std::string_view value);

  bool Empty() const { return places_.empty(); }
  // Fields, a name given more than once counted once.
  int32_t Count();
  // The value of the field of that name (ASCII letter case ignored); false
  // when there is none.
  bool Find(std::string_view name, std::string_view& value);
  // The field at position (0 to Count() - 1) in the order of arrival.
  // Reading the positions in order costs one step each.
  std::string_view Name(int32_t position);
  std::string_view Value(int32_t position);

  // Forgets every field; storage beyond a small head's is given back.
  void Clear();
  // Bytes of storage held (tests).
  size_t HeldBytes() const { return text_.capacity() + places_.capacity() * sizeof(uint32_t); }

 private:
  struct Field {
    std::string_view name;
    std::string_view value;
    uint32_t next;  // place of the following field in text_
  };
  Field At(uint32_t place) const;
  void Settle();
  void Seek(int32_t position);

  std::string text_;
  // Places of the fields in text_: in order of arrival while unsettled,
  // then sorted by name.
  std::vector<uint32_t> places_;
  bool unsettled_ = false;
  // Where the last positional read ended, for reads in order.
  int32_t cursor_position_ = 0;
  uint32_t cursor_place_ = 0;
};

}  // namespace zor
