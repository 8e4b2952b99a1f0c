/*
 * Checks the container for query, cookie and form texts: lists of name=value pairs, multipart
 * bodies, the text rebuilt from changed entries, and the temporary file that takes over a long
 * text. A test gives the object a text, and the first read of an entry parses it, so parse errors
 * surface from getters such as ItemCount. Multipart tests run the same body from memory and from a
 * file and expect equal results. FormDataMemoryLimit and FileSearchBufferSize are globals that
 * must be set before the text is added or searched.
 */
#include "zor/model/http_values.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "model/support/temp_dir.h"

namespace zor {
namespace {

using model_test::TempDirTest;

// name=[v1|v2] per entry, in entry order; an upload shows as name=<file@start+len>.
std::string Dump(TZorHttpValues& values) {
  std::string out;
  // ItemCount parses a text that has not been parsed yet, so a malformed multipart body throws
  // from here. "a=1&b=&a=3" comes out as "a=[1|3] b=[]", with repeated names gathered under their
  // first place.
  for (int32_t i = 0; i < values.ItemCount(); ++i) {
    if (!out.empty()) out += ' ';
    const std::string name = values.ItemName(i);
    out += name + "=";
    // Uploads are looked up by name, not by index; null means the entry is an ordinary field,
    // whose values are listed instead.
    if (const TUploadFileObject* up = values.UploadFile(name)) {
      out += "<" + up->FileName + "@" + std::to_string(up->DataStart) + "+" +
             std::to_string(up->DataLength) + ">";
      continue;
    }
    out += "[";
    for (int32_t k = 0; k < values.ValueCount(name); ++k) {
      if (k > 0) out += '|';
      out += values.ValueAt(name, k);
    }
    out += "]";
  }
  return out;
}

class HttpValuesTest : public TempDirTest {};

TEST_F(HttpValuesTest, ListParseFindsDelimiterAndSplits) {
  struct Case {
    const char* text;
    const char* delimiter;  // the getter's answer
    const char* items;
  };
  // Whichever of ";" and "&" comes first in the text is the delimiter, and the other is then
  // ordinary data: ";a=1&b=2" gives the single value "1&b=2". With neither present it is "&".
  // Pieces without "=" are skipped, the split is at the first "=", and an empty name is kept.
  // Blanks are trimmed from names but not from values.
  const Case cases[] = {
      {"a=1;b=2", ";", "a=[1] b=[2]"},
      {"a=1&b=2;c=3", "&", "a=[1] b=[2;c=3]"},
      {";a=1&b=2", ";", "a=[1&b=2]"},
      {"a=1", "&", "a=[1]"},
      {"a=1&b=&a=3", "&", "a=[1|3] b=[]"},
      {"a= 1&  b\t=2 ", "&", "a=[ 1] b=[2 ]"},
      {"a=1&&b=2&", "&", "a=[1] b=[2]"},
      {"x&a=1&y", "&", "a=[1]"},
      {"CNT=1&cnt=2&Cnt=3", "&", "CNT=[1|2|3]"},
      {"a=b=c", "&", "a=[b=c]"},
      {"=v&a=1", "&", "=[v] a=[1]"},
      {"novalue", "&", ""},
  };
  for (const Case& c : cases) {
    TZorHttpValues values;
    values.SetText(c.text);
    EXPECT_EQ(Dump(values), c.items) << c.text;
    EXPECT_EQ(values.Delimiter(), c.delimiter) << c.text;
    EXPECT_EQ(values.Text(), c.text) << "text unchanged by parsing: " << c.text;
  }
}

TEST_F(HttpValuesTest, ReadsByNameWithoutRegardToCase) {
  TZorHttpValues values;
  // AddText joins the pieces as they are, so the caller has to supply the delimiter; here it is
  // the "&" that ends the first piece.
  values.AddText("Cnt=5&x=1&");
  values.AddText("x=2");
  EXPECT_EQ(values.Value("cnt"), "5");
  EXPECT_EQ(values.Value("CNT"), "5");
  EXPECT_EQ(values.ValueCount("X"), 2);
  // With several values under one name, Value gives the last one, while ValueAt counts from 0 in
  // the order read.
  EXPECT_EQ(values.Value("x"), "2");
  EXPECT_EQ(values.ValueAt("x", 0), "1");
  EXPECT_EQ(values.ValueAt("x", 2), "");
  EXPECT_EQ(values.ValueAt("x", -1), "");
  EXPECT_EQ(values.Value("missing"), "");
  EXPECT_EQ(values.ValueCount("missing"), 0);
  EXPECT_EQ(values.ItemName(7), "");
  EXPECT_EQ(values.ItemValue(-1), "");
}

TEST_F(HttpValuesTest, ChangedItemsRebuildTextWithFoundDelimiter) {
  TZorHttpValues values;
  values.SetText("a=1;b=2;a=3");
  // Index 1 is the entry b, because both values of a share index 0. The rebuilt text goes entry by
  // entry, which moves "a=3" ahead of b.
  values.SetItemValue(1, "20");
  EXPECT_TRUE(values.Modified());
  EXPECT_EQ(values.Text(), "a=1;a=3;b=20");

  // An empty value removes the last value; the entry stays, written empty.
  values.SetItemValue(0, "");
  values.SetItemValue(0, "");
  EXPECT_EQ(values.ValueCount("a"), 0);
  EXPECT_EQ(values.Text(), "a=;b=20");
  values.SetItemValue(0, "9");
  values.SetItemName(1, "B2");
  EXPECT_EQ(values.Text(), "a=9;B2=20");
  EXPECT_EQ(values.Value("b2"), "20");
  EXPECT_EQ(values.Value("b"), "");

  // Text added after a change goes after the rebuilt text.
  values.AddText(";c=4");
  EXPECT_EQ(values.Text(), "a=9;B2=20;c=4");
  // The combined text "a=9;B2=20;c=4" is parsed from its start on top of the entries already
  // there. That is why a and B2 show their values twice and only the new c shows one.
  EXPECT_EQ(Dump(values), "a=[9|9] B2=[20|20] c=[4]") << "a parse adds to the entries present";

  // Out of range changes nothing.
  TZorHttpValues other;
  other.SetText("a=1");
  other.SetItemValue(5, "x");
  other.SetItemName(-1, "y");
  EXPECT_FALSE(other.Modified());
}

TEST_F(HttpValuesTest, MultipartDelimiterRebuildsPartsText) {
  TZorHttpValues values;
  values.SetText("a=1&b=2&b=3");
  // Nothing has read the list yet, but the result has a and b as separate parts: the list is split
  // with its own delimiter before the new boundary applies. Each value becomes a part of its own,
  // so b appears twice.
  values.SetDelimiter("XYZ");
  EXPECT_EQ(values.Text(),
            "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
            "--XYZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n"
            "--XYZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n3\r\n"
            "--XYZ--\r\n");
}

TEST_F(HttpValuesTest, ClearForgetsEverything) {
  TZorHttpValues values;
  values.SetText("a=1;b=2");
  EXPECT_EQ(values.ItemCount(), 2);
  values.Clear();
  EXPECT_EQ(values.ItemCount(), 0);
  EXPECT_EQ(values.Text(), "");
  // The text used ";", so "&" shows that the delimiter found by the parse is forgotten along with
  // the entries.
  EXPECT_EQ(values.Delimiter(), "&");
  EXPECT_FALSE(values.Modified());
  EXPECT_FALSE(values.NeedsParse());
}

// ---- the temporary file ----

TEST_F(HttpValuesTest, LargeQueryMovesToTempFileAndBackOnParse) {
  // The sizes lie one byte below the limit, exactly on it and well above it; a text of 16000 bytes
  // already goes to a file.
  for (size_t size : {size_t{15999}, size_t{16000}, size_t{40000}}) {
    std::string text = "cnt=";
    // "cnt=" and "&z=1" take 4 bytes each, so size - 8 letters bring the text to exactly the
    // wanted size.
    text.append(size - text.size() - 4, 'v');
    text += "&z=1";
    ASSERT_EQ(text.size(), size);
    TZorHttpValues values;
    values.SetText(text);
    const bool in_file = size >= 16000;
    EXPECT_EQ(!values.TempFileName().empty(), in_file) << size;
    if (in_file) {
      EXPECT_EQ(values.TempFileSize(), static_cast<int64_t>(size));
      const std::filesystem::path file = values.TempFileName();
      EXPECT_EQ(file.parent_path(), Dir());
      // rfind with position 0 can match only at the start, which makes this a test for the prefix.
      EXPECT_EQ(file.filename().string().rfind("ZOR", 0), 0u) << file;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // Form data may be private, so the file must be readable and writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, static_cast<off_t>(size));
      EXPECT_EQ(values.Text(), text);
    }
    EXPECT_EQ(values.Value("z"), "1") << size;
    EXPECT_EQ(values.Value("cnt").size(), size - 8);
    // After the parse the text stays in memory even though it is over the limit; the limit counts
    // when text is added.
    EXPECT_TRUE(values.TempFileName().empty()) << "a list parse brings the text back";
    EXPECT_TRUE(Files().empty()) << size;
    EXPECT_EQ(values.Text(), text);
  }
}

TEST_F(HttpValuesTest, TextAddedInPiecesMovesOnceTheLimitIsReached) {
  TZorHttpValues values;
  std::string all;
  for (int i = 0; i < 20; ++i) {
    std::string piece = "k" + std::to_string(i) + "=" + std::string(1000, 'a' + i % 26) + "&";
    values.AddText(piece);
    all += piece;
    // The first ten pieces have 1004 bytes and the later ones 1005. Fifteen make 15065 and sixteen
    // make 16070, so the file appears at i = 15 and the last four pieces are added to it.
    EXPECT_EQ(!values.TempFileName().empty(), all.size() >= 16000) << i;
  }
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(values.Text(), all);
  // The "&" after the last piece does not produce an empty twenty-first entry.
  EXPECT_EQ(values.ItemCount(), 20);
  EXPECT_EQ(values.Value("k19"), std::string(1000, 'a' + 19));
}

TEST_F(HttpValuesTest, NoTempFileLeftAfterClearDestructionOrParseError) {
  const std::string big(20000, 'x');
  {
    TZorHttpValues values;
    values.SetText(big);
    EXPECT_EQ(Files().size(), 1u);
    values.Clear();
    EXPECT_TRUE(Files().empty());
  }
  {
    TZorHttpValues values;
    // A delimiter set by the caller makes this a multipart text. The data does not contain the
    // boundary, which gives no entries and no error, and unlike a list the text is not brought
    // back into memory.
    values.SetDelimiter("BND");
    values.AddText(big);
    EXPECT_EQ(values.ItemCount(), 0);
    EXPECT_EQ(Files().size(), 1u) << "a multipart text stays in its file";
  }
  EXPECT_TRUE(Files().empty()) << "destruction deletes the file";
  {
    TZorHttpValues values;
    values.SetDelimiter("BND");
    // The boundary line is complete but the header line after it never ends, which is enough to
    // make the parse fail.
    values.AddText("--BND\r\n" + big);
    EXPECT_THROW(values.ItemCount(), EZorInfo);
    EXPECT_EQ(Files().size(), 1u) << "the text stays in use after a parse error";
  }
  EXPECT_TRUE(Files().empty());
  {
    // Setting new text on an object with a file drops the old file first.
    TZorHttpValues values;
    values.SetText(big);
    values.SetText(big);
    EXPECT_EQ(Files().size(), 1u);
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(HttpValuesTest, TempFileThatCannotBeMadeKeepsTheOldText) {
  ::setenv("TMPDIR", (Dir() / "missing").c_str(), 1);
  TZorHttpValues values;
  values.AddText("a=1&");
  try {
    // The 4 bytes already there plus 20000 would need a file, and the directory for it does not
    // exist. The failed call has to leave the object as it was, so the short text can still be
    // read and parsed.
    values.AddText(std::string(20000, 'b'));
    FAIL() << "no exception";
  } catch (const EZorInfo& e) {
    EXPECT_STREQ(e.what(), "Error creating a temporary file.");
  }
  EXPECT_EQ(values.Text(), "a=1&");
  EXPECT_EQ(values.Value("a"), "1");
}

TEST_F(HttpValuesTest, FailedTempWriteIsReportedAndNotKept) {
  // A file size limit makes the second write fail with EFBIG (SIGXFSZ
  // ignored), as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {
  }, old_action{};
  // By default SIGXFSZ ends the process; ignoring it lets the write return an error that the code
  // under test can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  // Only the soft limit is lowered. An ordinary process may raise it again up to the hard limit,
  // which is what the restore below needs.
  struct rlimit limit = old_limit;
  limit.rlim_cur = 17000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  {
    TZorHttpValues values;
    // 2 + 15998 bytes are exactly 16000, so the text is in a file from the first call on. The next
    // piece brings it to 16004, still under the 17000 allowed.
    const std::string first = "a=" + std::string(15998, '1');
    values.AddText(first);
    values.AddText("&b=2");
    EXPECT_EQ(values.TempFileSize(), 16004);
    // This piece would take the file to 21007 bytes. The system may write the 996 bytes that still
    // fit before it fails, so the size and the text checked next must not count a partly written
    // piece.
    EXPECT_THROW(values.AddText("&c=" + std::string(5000, '3')), EZorInfo);
    EXPECT_EQ(values.TempFileSize(), 16004);
    EXPECT_EQ(values.Text(), first + "&b=2");
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
}

// ---- multipart ----

std::string Part(const std::string& boundary, const std::string& disposition,
                 const std::string& data, const std::string& headers = "") {
  // The blank line that ends the headers follows directly, so extra header lines passed in must
  // bring their own CRLF.
  return "--" + boundary + "\r\n" + disposition + "\r\n" + headers + "\r\n" + data + "\r\n";
}

std::string Field(const std::string& b, const std::string& name, const std::string& data) {
  return Part(b, "Content-Disposition: form-data; name=\"" + name + "\"", data);
}

// The filename parameter is what turns a part into an upload; its data is then reported as a
// position and length in the text and not as a value.
std::string FilePart(const std::string& b, const std::string& name, const std::string& file,
                     const std::string& data) {
  return Part(b, "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file + "\"",
              data, "Content-Type: application/octet-stream\r\n");
}

// The same body parsed from memory and from a temporary file.
enum class Where { kMemory, kFile };

void Load(TZorHttpValues& values, const std::string& boundary, const std::string& body,
          Where where) {
  // The limit has to be set before AddText, where it is applied: 1 sends even a tiny body to a
  // file, and 1 << 30 keeps it in memory. It stays changed after the call.
  FormDataMemoryLimit = where == Where::kFile ? 1 : 1 << 30;
  values.SetDelimiter(boundary);
  values.AddText(body);
  // A failing ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(values.TempFileName().empty(), where == Where::kMemory);
}

class MultipartTest : public TempDirTest, public ::testing::WithParamInterface<Where> {};

TEST_P(MultipartTest, FieldsAndFileParts) {
  const std::string b = "----Bnd7";
  // The data holds line ends and a line starting with "--", neither of which may end the part;
  // only the real boundary does.
  const std::string file_data = "\x01\x02line one\r\nline two\r\n--not-the-boundary\r\n";
  std::string body = "preamble\r\n";
  body += Field(b, "title", "Hello");
  body += FilePart(b, "upload", "../../etc/passwd", file_data);
  // "Title" differs from "title" only in case, so its value joins the earlier entry, which keeps
  // its first spelling.
  body += Field(b, "Title", "World");
  // Header name, disposition type and parameter name are matched without regard to case, and
  // blanks around ":", ";" and "=" are accepted.
  body += Part(b, "content-disposition : Form-Data ; NAME = \"empty\"", "");
  // This part and the next reach the following boundary without the blank line that starts the
  // data. They are dropped without an error and leave no entry.
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"nohead\"\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"noblank\"\r\nX: y\r\n";
  body += "--" + b + "--\r\nepilogue";
  TZorHttpValues values;
  Load(values, b, body, GetParam());
  // The position of an upload counts from the start of the whole text, preamble included, so it
  // can be handed to TextPart directly.
  const int64_t start = static_cast<int64_t>(body.find(file_data));
  EXPECT_EQ(Dump(values), "title=[Hello|World] upload=<../../etc/passwd@" + std::to_string(start) +
                              "+" + std::to_string(file_data.size()) + "> empty=[]");
  EXPECT_EQ(values.Text().substr(static_cast<size_t>(start), file_data.size()), file_data);
  // The upload read in pieces, and parts that reach past either end.
  const auto length = static_cast<int64_t>(file_data.size());
  EXPECT_EQ(values.TextPart(start, 5) + values.TextPart(start + 5, length - 5), file_data);
  const auto size = static_cast<int64_t>(body.size());
  // Only 8 bytes remain from this position, and the request for 100 is cut to them.
  EXPECT_EQ(values.TextPart(size - 8, 100), "epilogue");
  // A negative start is moved to 0 and the length is kept: 10 bytes come back, not the 5 that
  // would lie inside the text.
  EXPECT_EQ(values.TextPart(-5, 10), "preamble\r\n");
  EXPECT_EQ(values.TextPart(size, 5), "");
  EXPECT_EQ(values.TextPart(3, -1), "");
  EXPECT_EQ(values.Value("UPLOAD"), "../../etc/passwd");
  EXPECT_EQ(values.ValueCount("upload"), 1);
  EXPECT_EQ(values.Delimiter(), b);
  EXPECT_EQ(values.TempFileName().empty(), GetParam() == Where::kMemory)
      << "a multipart text stays where it is";
  EXPECT_EQ(Files().size(), GetParam() == Where::kFile ? 1u : 0u)
      << "the uploaded file name is never used as a path";
}

// Two uploads under one name do not raise the duplicate error that an upload and a plain field do.
// The later one takes over file name, position and length, and the entry keeps the spelling "f".
TEST_P(MultipartTest, FilePartReplacesEarlierFilePartOfSameName) {
  const std::string b = "BB";
  const std::string body =
      FilePart(b, "f", "one.txt", "111") + FilePart(b, "F", "two.txt", "22") + "--BB--\r\n";
  TZorHttpValues values;
  Load(values, b, body, GetParam());
  const int64_t start = static_cast<int64_t>(body.find("22\r\n--BB--"));
  EXPECT_EQ(Dump(values), "f=<two.txt@" + std::to_string(start) + "+2>");
}

TEST_P(MultipartTest, ChangedItemsReplaceTheText) {
  const std::string b = "BB";
  TZorHttpValues values;
  Load(values, b, Field(b, "a", "1") + "--BB--\r\n", GetParam());
  // A change makes the entries the source of the text, so the rebuilt text replaces the original
  // and a temporary file is removed.
  values.SetItemValue(0, "2");
  EXPECT_EQ(values.Text(), Field(b, "a", "2") + "--BB--\r\n");
  EXPECT_TRUE(Files().empty());
}

TEST_P(MultipartTest, NoBoundaryOrNothingBeforeItParsesNothing) {
  // Either the boundary is absent, or fewer than two bytes stand before it, or nothing follows it;
  // these give no entries and no error. Two bytes before it that are not "--" do raise one, as the
  // first case of the next test shows.
  for (const std::string& body : {std::string("no parts at all"), std::string("BB\r\nxx"),
                                  std::string("-BB\r\nxx"), std::string("--BB")}) {
    TZorHttpValues values;
    Load(values, "BB", body, GetParam());
    EXPECT_EQ(values.ItemCount(), 0) << body;
  }
}

TEST_P(MultipartTest, MalformedPartsRaiseTheirMessage) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string cd = "Content-Disposition: form-data; ";
  // The parser stops at the first fault, so a body is correct up to the point its message names.
  // Messages quote the text as it stood, blanks included, as in " attachment ", and the duplicate
  // message uses the spelling of the later part. The comparison is exact, so even a final period
  // matters.
  const Case cases[] = {
      {"abXB\r\n", "Missing \"--\" at the beginning of a new Multipart data"},
      {"--XBzz", "Missing <CRLF> after Delimiter in Multipart text"},
      {"--XB\r\n" + cd + "name=\"a\"", "Missing <CRLF> in Multipart text"},
      {"--XB\r\nfoo\r\n", "Missing \":\" (after \"Content-disposition\"?) in Multipart text"},
      {"--XB\r\nContent-Type: x\r\n", "Missing \"Content-disposition\" in Multipart data"},
      {"--XB\r\nContent-Disposition: form-data\r\n",
       "Missing \";\" (after \"form-data\"?) in Multipart text."},
      {"--XB\r\nContent-Disposition: attachment ; name=\"a\"\r\n",
       "Invalid disposition type \" attachment \", expecting \"FORM-DATA\" in Multipart text"},
      {"--XB\r\n" + cd + "name\r\n", "Missing \"=\" (after \"name\"?) in Multipart text."},
      {"--XB\r\n" + cd + "nam=\"a\"\r\n",
       "Invalid disposition param \" nam\", expecting \"NAME\" in Multipart text"},
      {"--XB\r\n" + cd + "name=a\r\n",
       "Parameter names have to be in quotes. Missing opening <\"> in Multipart text"},
      {"--XB\r\n" + cd + "name=\"a\r\n",
       "Parameter names have to be in quotes. Missing closing <\"> in Multipart text"},
      {"--XB\r\n" + cd + "name=\"a\" x y\r\n",
       "Error. Data after content disposition param: \"x y\"."},
      {"--XB\r\n" + cd + "name=\"a\"; filename=\"f\" z\r\n",
       "Error. Data after content disposition param: \"z\"."},
      {"--XB\r\n\r\n", "Missing field name in Multipart text."},
      {Field("XB", "x", "1") + FilePart("XB", "X", "f", "2") + "--XB--",
       "Duplicate value for \"X\" in Multipart text"},
      {FilePart("XB", "x", "f", "2") + Field("XB", "x", "1") + "--XB--",
       "Duplicate value for \"x\" in Multipart text"},
      {"--XB\r\n" + cd + "name=\"a\"\r\nContent-Type: a",
       "Missing <CRLF> after content disposition param."},
      {"--XB\r\n" + cd + "name=\"a\"\r\nContent-Type: a\r\nmore",
       "Missing <CRLF> after content header."},
      {"--XB\r\n" + cd + "name=\"a\"\r\n\r\ndata without end\r\n--X",
       "Delimiter missing after Multipart data."},
      {"--XB\r\n" + cd + "name=\"a\"; filename\r\n",
       "Missing \"=\" (after \"filename\"?) in Multipart text."},
      {"--XB\r\n" + cd + "name=\"a\"; file=\"f\"\r\n",
       "Invalid disposition param \" file\", expecting \"FILENAME\" in Multipart text"},
  };
  for (const Case& c : cases) {
    TZorHttpValues values;
    Load(values, "XB", c.body, GetParam());
    try {
      values.ItemCount();
      // ADD_FAILURE records the failure and lets the loop go on, so one wrong case does not hide
      // the others.
      ADD_FAILURE() << "no exception for: " << c.body;
    } catch (const EZorInfo& e) {
      EXPECT_EQ(e.Message(), c.message) << c.body;
      EXPECT_STREQ(e.ClassName(), "EZorInfo");
    }
    // A failed parse counts as done. Without that, each later getter would throw the same error
    // again and the entries read so far could not be reached.
    EXPECT_NO_THROW(values.ItemCount()) << "not parsed again until text is added";
  }
}

TEST_P(MultipartTest, EntriesBeforeAnErrorRemain) {
  TZorHttpValues values;
  Load(values, "XB", Field("XB", "a", "1") + "--XB\r\nbroken\r\n", GetParam());
  EXPECT_THROW(values.ItemCount(), EZorInfo);
  EXPECT_EQ(Dump(values), "a=[1]");
}

// Runs each TEST_P of MultipartTest once per storage place; the function gives the readable
// endings Memory and File to the test names.
INSTANTIATE_TEST_SUITE_P(InMemoryAndInFile, MultipartTest,
                         ::testing::Values(Where::kMemory, Where::kFile),
                         [](const auto& param_info) {
                           return param_info.param == Where::kMemory ? "Memory" : "File";
                         });

// The file is searched in blocks: a small block size, and data lengths that
// put every line end and every boundary across a block edge in turn, must
// give what the whole text in memory gives.
TEST_F(HttpValuesTest, FileSearchFindsMatchesAcrossBlockEdges) {
  // The boundary has 12 bytes and its line start 14, just under one block. Growing the data by a
  // byte at a time over 60 lengths therefore moves the matches through the positions within a
  // block.
  FileSearchBufferSize = 16;
  const std::string b = "b0undary-xyz";
  for (size_t len = 0; len < 60; ++len) {
    std::string data;
    for (size_t i = 0; i < len; ++i) data += static_cast<char>('a' + i % 26);
    // The upload's data ends in CR LF and one dash, the beginning of a boundary line. It must be
    // kept as data although the real boundary line follows at once.
    const std::string body = std::string(len % 7, '.') + Field(b, "t", data) +
                             FilePart(b, "f", "n.bin", data + "\r\n-") + Field(b, "u", data) +
                             "--" + b + "--\r\n";
    TZorHttpValues in_memory;
    Load(in_memory, b, body, Where::kMemory);
    TZorHttpValues in_file;
    Load(in_file, b, body, Where::kFile);
    const std::string expected = Dump(in_memory);
    EXPECT_EQ(Dump(in_file), expected) << len;
    EXPECT_EQ(in_file.Value("u"), data);
  }
}

TEST_F(HttpValuesTest, LargeFileUploadStraddlingTheDefaultSearchBlock) {
  // The lengths below are worked out for a block of 32000, so another default would leave the test
  // passing without reaching the block edge.
  ASSERT_EQ(FileSearchBufferSize, 32000);
  const std::string b = "---------------------------7e13971310878";
  const std::string head_of_body = Field(b, "name", "value");
  for (int64_t shift : {-2, 0, 1, 5, 41}) {
    // The data of the file part begins at `begin`; its closing boundary is
    // placed to begin `shift` bytes around the end of the first search block.
    const std::string before = head_of_body + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"big.bin\"\r\nContent-Type: image/png\r\n\r\n";
    const int64_t begin = static_cast<int64_t>(before.size());
    const int64_t data_len = 32000 - 2 + shift;
    std::string data(static_cast<size_t>(data_len), 'Z');
    // Scattered CRs without an LF are false starts for a search that looks for CRLF.
    for (size_t i = 0; i < data.size(); i += 997) data[i] = '\r';
    const std::string body =
        before + data + "\r\n" + Field(b, "after", "tail") + "--" + b + "--\r\n";
    TZorHttpValues values;
    FormDataMemoryLimit = 16000;
    values.SetDelimiter(b);
    // The body arrives in pieces of 4096 bytes, as from a connection. The fourth brings it to
    // 16384 and over the limit, so the rest is added to the file.
    for (size_t at = 0; at < body.size(); at += 4096) values.AddText(body.substr(at, 4096));
    ASSERT_FALSE(values.TempFileName().empty());
    const TUploadFileObject* up = values.UploadFile("file");
    ASSERT_NE(up, nullptr) << shift;
    EXPECT_EQ(up->DataStart, begin);
    EXPECT_EQ(up->DataLength, data_len);
    EXPECT_EQ(values.Value("name"), "value");
    EXPECT_EQ(values.Value("after"), "tail") << shift;
  }
}

}  // namespace
}  // namespace zor

namespace zor {
namespace {

// What a parse gives: the entries, or the message it raised.
std::string ParseOutcome(TZorHttpValues& values) {
  try {
    return Dump(values);
  } catch (const EZorInfo& e) {
    // The second Dump does not parse again, so it lists the entries read before the fault. Two
    // runs then agree only if they failed in the same place and with the same message.
    return std::string("error: ") + e.what() + " then " + Dump(values);
  }
}

// Damaged multipart bodies (bytes dropped, doubled, replaced by the bytes the
// parser looks for) must give the same entries or the same message from the
// file, searched in tiny blocks, as from memory.
TEST_F(HttpValuesTest, DamagedMultipartParsesAlikeInMemoryAndInFile) {
  // Five bytes are fewer than the six of "--zz-Q", so a boundary line can never lie within one
  // block.
  FileSearchBufferSize = 5;
  const std::string b = "zz-Q";
  // The upload contains "--zz", a boundary cut short, so even the undamaged body makes the search
  // reject a near match.
  const std::string valid = Field(b, "a", "1") + FilePart(b, "f", "x.bin", "\r\n--zz\r\n") +
                            Field(b, "A", "") + Field(b, "c", "text\r\nmore") + "--" + b + "--\r\n";
  const std::string alphabet[] = {"\r\n", "--", b, "\"", ";", "=", ":", "\r", "x", "--" + b};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    // The arithmetic wraps at 32 bits, which is defined for unsigned numbers, and the fixed seed
    // repeats the sequence on a rerun. The low 8 bits are dropped because they repeat after short
    // periods in this kind of generator.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 400; ++round) {
    std::string body = valid;
    for (uint32_t edits = 1 + next(3); edits > 0; --edits) {
      // At most three edits, each removing no more than 4 bytes, cannot empty the body, so the
      // bound is not zero.
      const size_t at = next(static_cast<uint32_t>(body.size()));
      switch (next(3)) {
        case 0:
          body.erase(at, 1 + next(4));
          break;
        case 1:
          body.insert(at, body.substr(at, 1 + next(8)));
          break;
        default:
          // Replaces 0 to 2 bytes, so it may also be a pure insertion. The bound of 10 must match
          // the number of strings in the alphabet.
          body.replace(at, next(3), alphabet[next(10)]);
          break;
      }
    }
    TZorHttpValues in_memory;
    Load(in_memory, b, body, Where::kMemory);
    TZorHttpValues in_file;
    Load(in_file, b, body, Where::kFile);
    // The result from memory serves as the reference: the test does not say what a damaged body
    // should give, only that both ways of searching agree on it.
    const std::string expected = ParseOutcome(in_memory);
    EXPECT_EQ(ParseOutcome(in_file), expected) << "round " << round << ": " << body;
  }
}

}  // namespace
}  // namespace zor
