#include "zor/app/template_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor {
namespace {

TEST(THashTable, HashAndBucketOfKnownKeys) {
  struct Case {
    std::string key;
    uint32_t hash;
    size_t bucket;
  } cases[] = {
      {"a1", 437, 181},
      {"a2", 438, 182},
      {"list", 7208, 40},
      {"hello", 30303, 95},
      {"", 0, 0},
      // Long enough for bits to rotate out of the top and back in at the bottom.
      {"abcdefghijklmnopqrstuvwxyz", 3331675469u, 77},
      // Bytes count as unsigned values.
      {"\xff", 255, 255},
      {"\xff\xff", 771, 3},
      {"\x80"
       "abc",
       10235, 251},
  };
  THashTable table(256);
  for (const Case& c : cases) {
    EXPECT_EQ(table.HashOf(c.key), c.hash) << c.key;
    EXPECT_EQ(table.BucketOf(c.key), c.bucket) << c.key;
  }
}

TEST(THashTable, EntriesAreAddedInFrontAndNeverReplaced) {
  THashTable table(256);
  EXPECT_EQ(table.Get("a1"), "");
  table.Put("a2", "first a2");
  table.Put("a1", "old");
  table.Put("a1", "new");
  table.Put("list", "L");
  table.Put("", "empty key");
  EXPECT_EQ(table.Get("a1"), "new");
  EXPECT_EQ(table.Get("A1"), "") << "Get is case-sensitive";
  EXPECT_EQ(table.Get(""), "empty key");
  // Bucket order (0, 40, 181, 182), newest first within a bucket, repeats kept.
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"", "list", "a1", "a1", "a2"}));

  table.Clear();
  EXPECT_TRUE(table.Keys().empty());
  EXPECT_EQ(table.Get("a1"), "");
  table.Put("a1", "again");
  EXPECT_EQ(table.Get("a1"), "again");
  // A cleared table walks its buckets in order again, each key once.
  table.Put("list", "L2");
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"list", "a1"}));
}

TEST(THashTable, CollidingKeysShareAChainNewestFirst) {
  THashTable table(4);
  // "a1" 437, "a" 97 and "e" 101 all fall into bucket 1 of 4; "b" 98 into 2.
  table.Put("a1", "x");
  table.Put("a", "y");
  table.Put("b", "b1");
  table.Put("a1", "x2");
  table.Put("e", "e1");
  table.Put("a", "y2");
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"a", "e", "a1", "a", "a1", "b"}));
  EXPECT_EQ(table.Get("a1"), "x2");
  EXPECT_EQ(table.Get("a"), "y2");

  std::vector<std::string> newest;
  for (const THashItem* item : table.NewestEntries())
    newest.push_back(item->key + "=" + item->value);
  EXPECT_EQ(newest, (std::vector<std::string>{"a=y2", "e=e1", "a1=x2", "b=b1"}));
}

TEST(THashTable, LongChainIsClearedWithoutDeepRecursion) {
  THashTable table(1);
  for (int i = 0; i < 200000; ++i) table.Put("k", "v");
  table.Clear();
  EXPECT_TRUE(table.Keys().empty());
}

TEST(ReplacePlaceholder, Cases) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
    const char* expected;
  } cases[] = {
      {"a{x}b{X}c", "x", "1", "a1b1c"},
      {"{HELLO} {Hello}", "hello", "hi", "hi hi"},
      {"{x}", "x", "{x}", "{x}"},  // inserted text is not searched again
      {"{x}{x}", "x", "<{x}>", "<{x}><{x}>"},
      {"{{x}}", "x", "v", "{v}"},
      {"{x", "x", "v", "{x"},
      {"{xy}", "x", "v", "{xy}"},
      {"{}", "", "e", "e"},
      {"", "x", "v", ""},
      {"{\xe4}", "\xc4", "v", "{\xe4}"},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ReplacePlaceholder(text, c.key, c.value);
    EXPECT_EQ(text, c.expected) << "text " << c.text << " key " << c.key;
  }
}

TEST(TTemplate, PlaceholdersWithoutBlocks) {
  TTemplate t;
  t.LoadTemplate("<p>{Hello}, {name}! {missing} {name}</p>");
  t.SetValue("hello", "Hi");
  t.SetValue("name", "you");
  EXPECT_EQ(t.Render(), "<p>Hi, you! {missing} you</p>");
  EXPECT_EQ(t.Render(), "<p>Hi, you! {missing} you</p>") << "Render leaves the template as it was";
  EXPECT_EQ(t.TemplateText(), "<p>{Hello}, {name}! {missing} {name}</p>");
}

TEST(TTemplate, RowsAccumulateWithTheirOwnValues) {
  TTemplate t;
  t.LoadTemplate("<!--BEGIN r -->[{v}]<!--END r -->");
  EXPECT_EQ(t.TemplateText(), "{r}");
  EXPECT_EQ(t.Blocks().Get("r"), "[{v}]");
  t.SetBlockValue("v", "1");
  t.AppendBlock("r");
  t.SetBlockValue("v", "2");
  t.AppendBlock("r");
  EXPECT_EQ(t.Render(), "[1][2]");
}

TEST(TTemplate, RowKeepsEarlierBlockValuesAndUsesPageValues) {
  TTemplate t;
  t.LoadTemplate("<ul><!--BEGIN item --><li>{n}:{label}:{site}</li><!--END item --></ul>{site}");
  t.SetValue("site", "S");
  t.SetBlockValue("n", "1");
  t.SetBlockValue("label", "one");
  t.AppendBlock("item");
  t.SetBlockValue("n", "2");
  t.AppendBlock("item");
  EXPECT_EQ(t.Render(), "<ul><li>1:one:S</li><li>2:one:S</li></ul>S");
}

TEST(TTemplate, BlockExtractionStopsAtTheFirstIncompleteMarker) {
  struct Case {
    const char* name;
    const char* text;
    const char* template_text;  // after LoadTemplate
  } cases[] = {
      {"missing end marker stops at that block",
       "<!--BEGIN a -->A<!--END a -->|<!--BEGIN b -->B|<!--BEGIN c -->C<!--END c -->",
       "{a}|<!--BEGIN b -->B|<!--BEGIN c -->C<!--END c -->"},
      {"empty body is not extracted", "<!--BEGIN a --><!--END a -->x<!--BEGIN b -->B<!--END b -->",
       "<!--BEGIN a --><!--END a -->x<!--BEGIN b -->B<!--END b -->"},
      {"an earlier comment's close is taken as the marker's",
       "<!-- note -->x<!--BEGIN a -->A<!--END a -->",
       "<!-- note -->x<!--BEGIN a -->A<!--END a -->"},
      {"end marker before the begin marker", "<!--END a -->x<!--BEGIN a -->A",
       "<!--END a -->x<!--BEGIN a -->A"},
      {"blanks belong to the name", "<!--BEGIN  a  -->A<!--END a -->",
       "<!--BEGIN  a  -->A<!--END a -->"},
      {"marker sharing its blank with the close: empty name", "<!--BEGIN -->A<!--END  -->z", "{}z"},
      {"nested blocks: the inner end closes nothing",
       "<!--BEGIN o -->(<!--BEGIN i -->I<!--END i -->)<!--END o -->", "{o}"},
      {"begin marker without a close", "x<!--BEGIN a", "x<!--BEGIN a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTemplate t;
    t.LoadTemplate(c.text);
    EXPECT_EQ(t.TemplateText(), c.template_text);
    EXPECT_EQ(t.Render(), c.template_text) << "no rows, no values: nothing changes";
  }
}

TEST(TTemplate, NestedBlockBodyIsExtractedOnlyFromTheOuterBlock) {
  TTemplate t;
  t.LoadTemplate("<!--BEGIN o -->(<!--BEGIN i -->I<!--END i -->)<!--END o -->");
  EXPECT_EQ(t.Blocks().Get("o"), "(<!--BEGIN i -->I<!--END i -->)");
  EXPECT_EQ(t.Blocks().Get("i"), "");
  t.AppendBlock("o");
  EXPECT_EQ(t.Render(), "(<!--BEGIN i -->I<!--END i -->)");
}

TEST(TTemplate, BlockNeverAppendedKeepsItsPlaceholder) {
  TTemplate t;
  t.LoadTemplate("<table><!--BEGIN list --><tr>{a}</tr><!--END list --></table>");
  t.SetValue("a", "x");
  EXPECT_EQ(t.Render(), "<table>{list}</table>");
}

TEST(TTemplate, AppendingANameWithoutBlockAddsEmptyRows) {
  TTemplate t;
  t.LoadTemplate("[{nothing}]");
  t.AppendBlock("nothing");
  EXPECT_EQ(t.Render(), "[]");
}

TEST(TTemplate, TwoBlocksWithOneNameShareTheRowsOfTheLaterBody) {
  TTemplate t;
  t.LoadTemplate("<!--BEGIN b -->1{v}<!--END b -->|<!--BEGIN b -->2{v}<!--END b -->");
  EXPECT_EQ(t.TemplateText(), "{b}|{b}");
  t.SetBlockValue("v", "x");
  t.AppendBlock("b");
  t.SetBlockValue("v", "y");
  t.AppendBlock("b");
  EXPECT_EQ(t.Render(), "2x2y|2x2y");
}

TEST(TTemplate, PlaceholderInAValueIsReplacedWhenItsKeyComesLater) {
  // Key order is bucket order: "a" is bucket 97, "b" 98, "c" 99.
  TTemplate t;
  t.LoadTemplate("{a}|{c}");
  t.SetValue("a", "A{b}");
  t.SetValue("b", "B");
  t.SetValue("c", "C{a}");
  EXPECT_EQ(t.Render(), "AB|C{a}");
}

TEST(TTemplate, NameSetManyTimesIsReplacedOncePerPass) {
  // A value or a block row that holds its own placeholder keeps it: the
  // inserted text is not searched again for the same name, however often the
  // name was set or the block appended.
  TTemplate t;
  t.LoadTemplate("{p}<!--BEGIN r -->[{r}{v}]<!--END r -->");
  t.SetValue("p", "<{p}>");
  t.SetValue("p", "({p})");
  t.SetBlockValue("v", "<{v}>");
  t.SetBlockValue("v", "({v})");
  for (int i = 0; i < 5; ++i) t.AppendBlock("r");
  std::string rows;
  for (int i = 0; i < 5; ++i) rows += "[{r}({v})]";
  EXPECT_EQ(t.Render(), "({p})" + rows);
}

TEST(TTemplate, PageValueInARowAndRowValueOverPageValue) {
  TTemplate t;
  t.LoadTemplate("{x}<!--BEGIN r -->{x};<!--END r -->");
  t.SetValue("x", "page");
  t.SetBlockValue("x", "row");
  t.AppendBlock("r");
  EXPECT_EQ(t.Render(), "pagerow;");
}

TEST(TTemplate, TextPutInCanCompleteAPlaceholderOfALaterName) {
  // "{{w}x}": once {w} is replaced, "{Wx}" is a placeholder of the page
  // value Wx, whose pass comes after those of the block values.
  TTemplate t;
  t.LoadTemplate("<!--BEGIN r -->{v}{{w}x}<!--END r -->{a}{{b}c}");
  t.SetBlockValue("v", "V");
  t.SetBlockValue("w", "W");
  t.SetValue("Wx", "X");
  t.AppendBlock("r");
  t.AppendBlock("r");
  // Page values alone, in bucket order a 97, b 98, Bc 107.
  t.SetValue("a", "A");
  t.SetValue("b", "B");
  t.SetValue("Bc", "C");
  EXPECT_EQ(t.Render(), "VXVXAC");
}

TEST(TTemplate, PlaceholderLeftInARowTakesAPageValueSetLater) {
  TTemplate t;
  t.LoadTemplate("<!--BEGIN r -->[{late}{v}]<!--END r -->");
  t.SetBlockValue("v", "1");
  t.AppendBlock("r");
  t.SetValue("LATE", "L");
  EXPECT_EQ(t.Render(), "[L1]");
}

TEST(TTemplate, NamesEqualButForCaseTakeTheFirstInBucketOrder) {
  // {k} matches both; "K" (bucket 75) comes before "k" (107). Setting "K"
  // again does not move it behind "k": the order is by bucket first.
  TTemplate t;
  t.LoadTemplate("{k}|{K}");
  t.SetValue("k", "lower");
  t.SetValue("K", "upper");
  t.SetValue("K", "upper again");
  EXPECT_EQ(t.Render(), "upper again|upper again");
}

TEST(TTemplate, RowsFollowNamesAddedMovedChangedAndBracedBetweenRows) {
  // "aa" and "bm" share bucket 229, "x" is alone in bucket 120: the rows
  // after the first reuse what was found for the body, and each change of
  // the names between rows must still show in the next row.
  TTemplate t;
  t.LoadTemplate("<!--BEGIN r -->[{aa}|{bm}|{x}]<!--END r -->/<!--BEGIN s -->({x})<!--END s -->");
  t.SetBlockValue("aa", "1");
  t.AppendBlock("r");  // bm and x not set (x takes the page value at the end)
  t.SetBlockValue("bm", "2");
  t.AppendBlock("r");  // a name added in front of aa in its bucket
  t.SetValue("x", "P");
  t.AppendBlock("r");  // a page value set between rows
  t.AppendBlock("s");
  t.SetBlockValue("aa", "3");
  t.AppendBlock("r");  // aa moved in front of bm again
  t.SetBlockValue("x", "{aa}");
  // With a brace in a value the names are put in pass by pass: x (bucket
  // 120) first, so its {aa} is replaced by the aa pass that follows.
  t.AppendBlock("r");
  t.SetBlockValue("x", "y");
  t.AppendBlock("r");  // a row value over the page value
  t.SetBlockValue("x", "z");
  t.AppendBlock("r");  // changed in place
  t.AppendBlock("s");
  EXPECT_EQ(t.Render(), "[1|{bm}|P][1|2|P][1|2|P][3|2|P][3|2|3][3|2|y][3|2|z]/(P)(z)");
}

TEST(TTemplate, RowWithMoreRepeatedPlaceholdersThanOneTextHolds) {
  TTemplate t;
  t.LoadTemplate("<!--BEGIN r -->{a}{a}{a}{a}{a}{a}{a}{a}{a}{a};<!--END r -->");
  for (const char* v : {"1", "2"}) {
    t.SetBlockValue("a", v);
    t.AppendBlock("r");
  }
  EXPECT_EQ(t.Render(), "1111111111;2222222222;");
}

TEST(TTemplate, GreetingPageOfTheLesson) {
  // The lesson's template in GBK bytes.
  const std::string kTemplate =
      "<html><body>{hello}\xa3\xac\xd5\xe2\xca\xc7\xca\xb9\xd3\xc3Mirel "
      "Template\xca\xe4\xb3\xf6\xb5\xc4\xd2\xb3\xc3\xe6 <br><table "
      "border=1><th>\xc1\xd0"
      "1</th><th>\xc1\xd0"
      "2</th><!--BEGIN list --><tr><td>{a1}</td><td>{a2}</td></tr><!--END list "
      "--></table></html>";
  const std::string kCell1 =
      "\xb5\xa5\xd4\xaa\xb8\xf1\xca\xfd\xbe\xdd"
      "1,";
  const std::string kCell2 =
      "\xb5\xa5\xd4\xaa\xb8\xf1\xca\xfd\xbe\xdd"
      "2,";
  TTemplate t;
  t.LoadTemplate(kTemplate);
  t.SetValue("hello", "\xb4\xf3\xbc\xd2\xba\xc3");
  for (int n = 1; n <= 9; ++n) {
    t.SetBlockValue("a1", kCell1 + std::to_string(n));
    t.SetBlockValue("a2", kCell2 + std::to_string(n));
    t.AppendBlock("list");
  }
  const std::string page = t.Render();
  EXPECT_EQ(page.size(), 589u);
  std::string rows;
  for (int n = 1; n <= 9; ++n)
    rows += "<tr><td>" + kCell1 + std::to_string(n) + "</td><td>" + kCell2 + std::to_string(n) +
            "</td></tr>";
  std::string expected = kTemplate;
  expected.replace(expected.find("<!--BEGIN"),
                   expected.find("</table>") - expected.find("<!--BEGIN"), rows);
  expected.replace(expected.find("{hello}"), 7, "\xb4\xf3\xbc\xd2\xba\xc3");
  EXPECT_EQ(page, expected);
}

}  // namespace
}  // namespace zor
