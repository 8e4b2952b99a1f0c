/*
 * Checks URL decoding by itself and then as part of ApplyFixup, which rewrites a request's file
 * name and query under four switches. The tables pair input with the exact result, so they also
 * pin the order of the file name steps: prefix removal, decoding, upper-casing. The last test
 * covers copying the switches.
 */
#include "zor/model/url_fixup.h"

#include <gtest/gtest.h>

#include <string>

#include "zor/model/convert_error.h"
#include "model/support/temp_dir.h"

namespace zor {
namespace {

TEST(DecodeUrl, DecodesEscapesAndPlusAndKeepsBadEscapes) {
  struct Case {
    std::string text;
    std::string decoded;
    bool valid;  // strict decoding accepts it
  };
  // A broken escape is kept up to and including the character that breaks it, and decoding resumes
  // after that. So "%g%41" gives "%gA", while "%%41" stays whole because the second percent sign
  // is used up by the first, and "%4+" keeps its plus.
  const Case cases[] = {
      {"/a%20b+c", "/a b c", true},
      {"/50%25", "/50%", true},
      {"%41%62%7e%7E", "Ab~~", true},
      {"%e4%b8%AD", "\xe4\xb8\xad", true},
      {"%00x", std::string("\0x", 2), true},
      {"%ff%FE", "\xff\xfe", true},
      {"", "", true},
      {"plain", "plain", true},
      {"/x%zz", "/x%zz", false},
      {"/x%4", "/x%4", false},
      {"/x%4g", "/x%4g", false},
      {"%", "%", false},
      {"a%", "a%", false},
      {"%%41", "%%41", false},
      {"%4+", "%4+", false},
      {"%+41", "%+41", false},
      {"%g%41", "%gA", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeUrl(c.text, false), c.decoded) << c.text;
    if (c.valid) {
      EXPECT_EQ(DecodeUrl(c.text, true), c.decoded) << c.text;
    } else {
      // Without the explicit failure, a strict call that returned normally would pass unnoticed.
      // The message must quote the undecoded text.
      try {
        DecodeUrl(c.text, true);
        ADD_FAILURE() << "strict accepted " << c.text;
      } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Error decoding URL: " + c.text);
      }
    }
  }
}

class ApplyFixupTest : public model_test::TempDirTest {};

TEST_F(ApplyFixupTest, SettingsApplyInOrder) {
  enum : unsigned { kPrefix = 1, kFile = 2, kQuery = 4, kUpper = 8, kAll = 15 };
  struct Case {
    unsigned settings;
    const char* file_name;
    const char* query;  // null: no query set
    const char* want_file;
    const char* want_query;
  };
  const Case cases[] = {
      {0, "/a%20b", "x=%41", "/a%20b", "x=%41"},
      {kAll & ~kPrefix, "http://h/a", nullptr, "HTTP://H/A", nullptr},
      {kPrefix, "http://host/a/b", nullptr, "/a/b", nullptr},
      {kPrefix, "HtTpS://host:8000/a/b", nullptr, "/a/b", nullptr},
      {kPrefix, "http://host", nullptr, "", nullptr},
      {kPrefix, "https://h", nullptr, "", nullptr},
      {kPrefix, "http://h", nullptr, "http://h", nullptr},
      {kPrefix, "https://", nullptr, "https://", nullptr},
      {kPrefix, "/http://h/x", nullptr, "/http://h/x", nullptr},
      {kPrefix, "ftp://host/a", nullptr, "ftp://host/a", nullptr},
      {kFile, "/a%20b+c", nullptr, "/a b c", nullptr},
      {kFile, "/x%zz/%4g", nullptr, "/x%zz/%4g", nullptr},
      {kFile | kUpper, "/%61", nullptr, "/A", nullptr},
      {kPrefix | kFile, "http%3A//h/a", nullptr, "http://h/a", nullptr},
      {kPrefix | kFile, "http://h%2Fa/b", nullptr, "/b", nullptr},
      {kUpper, "/a\xe4z", nullptr, "/A\xe4Z", nullptr},
      {kQuery, "/", "a%20b=c%3Dd", "/", "a b=c=d"},
      {kQuery, "/", "%41", "/", "A"},
      {kQuery, "/", "a=%31&a=%32", "/", "a=%31&a=2"},
      {kQuery, "/", "k%26=v%3B1;z=+", "/", "k&=v;1;z= "},
      {kQuery, "/", "a=1&b=&a=", "/", "a=1&b=&a="},
      {kQuery, "/", "", "/", ""},
  };
  for (const Case& c : cases) {
    TZorServerRequestFixup settings;
    settings.RemovePrefix = (c.settings & kPrefix) != 0;
    settings.DecodeFileName = (c.settings & kFile) != 0;
    settings.DecodeQuery = (c.settings & kQuery) != 0;
    settings.UpperCaseFileName = (c.settings & kUpper) != 0;
    TZorServerRequest request;
    request.FileName = c.file_name;
    // Query() is called only for rows that have a query, so that HasQuery() below can show that
    // ApplyFixup adds none, even with DecodeQuery on.
    if (c.query != nullptr) request.Query().SetText(c.query);
    ApplyFixup(settings, request);
    EXPECT_EQ(request.FileName, c.want_file) << c.file_name << " settings " << c.settings;
    if (c.want_query == nullptr) {
      EXPECT_FALSE(request.HasQuery()) << c.file_name;
    } else {
      EXPECT_EQ(request.Query().Text(), c.want_query) << c.query;
    }
  }
}

// Items are split before they are decoded: the "%26" in the value of e turns into an ampersand
// without starting a third item.
TEST_F(ApplyFixupTest, DecodedQueryKeepsEncodedSeparatorsInsideValues) {
  TZorServerRequestFixup settings;
  settings.DecodeQuery = true;
  TZorServerRequest request;
  request.Query().SetText("a%20b=c%3Dd&e=%26");
  ApplyFixup(settings, request);
  EXPECT_EQ(request.Query().Value("a b"), "c=d");
  EXPECT_EQ(request.Query().Value("E"), "&");
  EXPECT_EQ(request.Query().ItemCount(), 2);
}

// The 20010 characters of encoded text are held in one temporary file, which must be gone once the
// decoded query has been read, not just at TearDown.
TEST_F(ApplyFixupTest, LargeQueryIsDecodedFromItsTemporaryFile) {
  TZorServerRequestFixup settings;
  settings.DecodeQuery = true;
  TZorServerRequest request;
  const std::string value(20000, 'v');
  request.Query().SetText("n%61me=" + value + "%21");
  EXPECT_EQ(Files().size(), 1u);
  ApplyFixup(settings, request);
  EXPECT_EQ(request.Query().Value("name"), value + "!");
  EXPECT_TRUE(Files().empty());
}

// Assign must copy false as well as true, so b starts with a switch on that a has off.
TEST(TZorServerRequestFixup, CopyTakesTheFourSettings) {
  TZorServerRequestFixup a;
  EXPECT_FALSE(a.RemovePrefix || a.DecodeFileName || a.DecodeQuery || a.UpperCaseFileName);
  a.RemovePrefix = a.DecodeQuery = true;
  TZorServerRequestFixup b;
  b.UpperCaseFileName = true;
  b.Assign(a);
  EXPECT_TRUE(b.RemovePrefix && b.DecodeQuery);
  EXPECT_FALSE(b.DecodeFileName || b.UpperCaseFileName);
}

}  // namespace
}  // namespace zor
