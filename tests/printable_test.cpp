// Outside text as the console shows it (common/printable.h), and the one UTF-8 decoder both the
// escaping and the lossy decoding rest on (common/utf8.h).

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/printable.h"
#include "common/utf8.h"

namespace velunor {
namespace {

struct ShownCase {
  const char *name;
  std::string text;
  std::string shown;      // by printable
  std::string shown_code; // by printable_code
};

void PrintTo(const ShownCase &c, std::ostream *out) { *out << c.name; }

const std::string GS = "\x1d";

const std::vector<ShownCase> &shown_cases() {
  static const std::vector<ShownCase> table = {
      // The separator of a GS1 element string: kept in a code, escaped anywhere else.
      {"GroupSeparatorInAFileName", "pack" + GS + "1.png", "pack\\x1D1.png", "pack" + GS + "1.png"},
      {"ElementString", "0108470000123456" + GS + "10AB", "0108470000123456\\x1D10AB",
       "0108470000123456" + GS + "10AB"},
      // Characters that reorder what follows them or break the line.
      {"RightToLeftOverride", "invoice\u202Egnp.exe", "invoice\\u{202E}gnp.exe",
       "invoice\\u{202E}gnp.exe"},
      {"LeftToRightOverrideAndPop", "a\u202Db\u202Cc", "a\\u{202D}b\\u{202C}c",
       "a\\u{202D}b\\u{202C}c"},
      {"Embeddings", "\u202A\u202B", "\\u{202A}\\u{202B}", "\\u{202A}\\u{202B}"},
      {"Isolates", "\u2066x\u2067y\u2068z\u2069", "\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}",
       "\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}"},
      {"Marks", "\u200E\u200F\u061C", "\\u{200E}\\u{200F}\\u{61C}", "\\u{200E}\\u{200F}\\u{61C}"},
      {"LineSeparator", "first\u2028second", "first\\u{2028}second", "first\\u{2028}second"},
      {"ParagraphSeparator", "first\u2029second", "first\\u{2029}second", "first\\u{2029}second"},
      // Their neighbours are ordinary characters.
      {"NeighboursAreKept", "\u2027\u202F\u2065\u206A\u200D\u061B",
       "\u2027\u202F\u2065\u206A\u200D\u061B", "\u2027\u202F\u2065\u206A\u200D\u061B"},
      {"Accents", "Ibuprofeno 600 mg ñ ✅ \u05D0", "Ibuprofeno 600 mg ñ ✅ \u05D0",
       "Ibuprofeno 600 mg ñ ✅ \u05D0"},
      // Controls, as before.
      {"TerminalTitle",
       "a\x1b]0;x\x07"
       "b",
       "a\\x1B]0;x\\x07b", "a\\x1B]0;x\\x07b"},
      {"LineBreaks", "line\r\nforged", "line\\x0D\\x0Aforged", "line\\x0D\\x0Aforged"},
      {"Delete", "del\x7f", "del\\x7F", "del\\x7F"},
      {"C1Controls",
       "c1\xc2\x9b"
       "2J\xc2\x85",
       "c1\\u{9B}2J\\u{85}", "c1\\u{9B}2J\\u{85}"},
      // Bytes that are not UTF-8: one escape a byte, whatever the kind of fault.
      {"StrayBytes", "bad\xff\xfe", "bad\\xFF\\xFE", "bad\\xFF\\xFE"},
      {"Overlong", "\xc0\xaf|\xe0\x80\xaf", "\\xC0\\xAF|\\xE0\\x80\\xAF",
       "\\xC0\\xAF|\\xE0\\x80\\xAF"},
      {"Surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
      {"AboveTheLastScalar", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
      {"CutShort", "abc\xe2\x80", "abc\\xE2\\x80", "abc\\xE2\\x80"},
      {"CutShortOverrideThenText", "\xe2\x80x", "\\xE2\\x80x", "\\xE2\\x80x"},
      {"GroupSeparatorInsideACutSequence", "\xe2" + GS + "x", "\\xE2\\x1Dx", "\\xE2" + GS + "x"},
  };
  return table;
}

class ShownText : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownText, AsOutsideTextAndAsACode) {
  EXPECT_EQ(printable(GetParam().text), GetParam().shown);
  EXPECT_EQ(printable_code(GetParam().text), GetParam().shown_code);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShownText, ::testing::ValuesIn(shown_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The decoder steps over the maximal subpart of an ill-formed sequence: the lead byte and the
// continuation bytes that were allowed after it, so that what follows is decoded on its own.
TEST(NextScalar, StepsOverTheMaximalSubpartOfAnIllFormedSequence) {
  struct Step {
    std::string bytes;
    std::u32string lossy;
  };
  for (const Step &step : std::vector<Step>{
           {"\xe2\x80", U"\uFFFD"},                 // cut short: one subpart
           {"\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD"}, // overlong: E0 allows A0..BF only
           {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"}, // surrogate: ED allows 80..9F only
           {"\xf0\x9f\x98", U"\uFFFD"},             // a four-byte scalar cut short
           {"\xf0\x9f\x98"
            "A",
            U"\uFFFDA"}, // and the text after it kept
           {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
           {"\xc1\xbf", U"\uFFFD\uFFFD"}, // no lead byte at all
           {"\xe2\x80\xae", U"\u202E"},
       }) {
    EXPECT_EQ(decode_utf8_lossy(step.bytes), step.lossy);
  }
  size_t pos = 0;
  EXPECT_FALSE(next_scalar("\xf0\x9f\x98"
                           "A",
                           pos));
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(next_scalar("\xf0\x9f\x98"
                        "A",
                        pos),
            U'A');
  EXPECT_EQ(pos, 4u);
}

} // namespace
} // namespace velunor
