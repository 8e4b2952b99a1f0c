// The compact store of the fields read from the wire, alone and as the
// request record holds it.
#include "zor/model/wire_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "zor/model/http_header.h"

namespace zor {
namespace {

// The i-th of the shortest distinct field names: the cheapest head of many
// fields a peer can send (one name byte of 26 letters, then two, ...).
std::string ShortName(size_t i) {
  std::string name;
  do {
    name.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return name;
}

TEST(WireFields, ANameGivenAgainKeepsItsFirstPlaceAndCaseAndTakesTheLastValue) {
  WireFields f;
  f.Add("Host", "a");
  f.Add("Accept", "x");
  f.Add("HOST", "b");
  f.Add("X-Long", std::string(300, 'v'));
  f.Add("host", "c");
  ASSERT_EQ(f.Count(), 3);
  const char* names[] = {"Host", "Accept", "X-Long"};
  const std::string values[] = {"c", "x", std::string(300, 'v')};
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.Name(i), names[i]);
    EXPECT_EQ(f.Value(i), values[i]);
  }
  // Out of order, backwards.
  EXPECT_EQ(f.Name(2), "X-Long");
  EXPECT_EQ(f.Name(0), "Host");
  std::string_view v;
  EXPECT_TRUE(f.Find("ACCEPT", v));
  EXPECT_EQ(v, "x");
  EXPECT_TRUE(f.Find("x-long", v));
  EXPECT_FALSE(f.Find("X-Lon", v));
  EXPECT_FALSE(f.Find("", v));
  f.Clear();
  EXPECT_TRUE(f.Empty());
  EXPECT_FALSE(f.Find("Host", v));
}

// A head of the smallest distinct fields (name, colon, CR LF, no value),
// and one of small fields with values, each as large as a head may be: held,
// at most twice the bytes that came.
TEST(WireFields, AHeadCostsAtMostTwiceItsBytes) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {{"names only", ""}, {"short values", "1"}, {"longer values", "value-1234"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireFields f;
    size_t head = 0;
    size_t count = 0;
    while (head < (2u << 20)) {
      const std::string name = ShortName(count++);
      f.Add(name, c.value);
      head += name.size() + 1 + c.value.size() + 2;
    }
    EXPECT_EQ(f.Count(), static_cast<int32_t>(count));
    EXPECT_LE(f.HeldBytes(), 2 * head) << count << " fields";
    std::string_view v;
    EXPECT_TRUE(f.Find(ShortName(count / 2), v));
    // Read in order, every position costs one step.
    for (int32_t i = 0; i < f.Count(); ++i) ASSERT_EQ(f.Name(i), ShortName(static_cast<size_t>(i)));
  }
}

// Through the request record: the wire fields come first in their order,
// Cookie lines go to Cookies, and setting one of their names afterwards
// keeps every field in its place.
TEST(WireFields, TheRecordReadsAndChangesThemLikeItsOwnFields) {
  TZorServerRequest r;
  r.AddWireField("Host", "h");
  r.AddWireField("Cookie", "a=1");
  r.AddWireField("Content-Length", "5");
  r.AddWireField("cookie", "b=2");
  EXPECT_EQ(r.GetHeader("HOST"), "h");
  EXPECT_EQ(r.ContentLength(), 5);
  EXPECT_EQ(r.Cookies().Text(), "a=1;b=2");
  r.SetHeader("X-New", "n");  // a new name: the wire fields stay as they are
  EXPECT_EQ(r.HeaderText(),
            "Host: h\r\nContent-Length: 5\r\nX-New: n\r\nCOOKIE: a=1\r\nCOOKIE: b=2\r\n");
  r.SetHeaderUpper("CONTENT-LENGTH", "7");
  r.SetHeader("host", "H");
  EXPECT_EQ(r.FieldCount(), 5);
  EXPECT_EQ(r.FieldName(0), "Host");
  EXPECT_EQ(r.FieldValue(0), "H");
  EXPECT_EQ(r.FieldName(1), "Content-Length");
  EXPECT_EQ(r.FieldValue(1), "7");
  EXPECT_EQ(r.FieldName(2), "X-New");
  std::string appended;
  r.AppendHeaderText(appended);
  EXPECT_EQ(appended, r.HeaderText());
  r.Clear();
  EXPECT_TRUE(r.HeaderCleared());
  EXPECT_EQ(r.GetHeader("HOST"), "");
}

}  // namespace
}  // namespace zor
