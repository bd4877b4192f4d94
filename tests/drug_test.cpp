// Medicine codes: scanned-text cleaning, GS1 element strings, product and national codes.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/logging.h"
#include "model/domain/drug.h"
#include "model/domain/gs1.h"
#include "model/domain/product_code.h"
#include "support/captured_log.h"

using namespace velunor;
namespace vt = velunor::testing;
using namespace velunor::domain;
using namespace std::chrono_literals;
using std::chrono::year_month_day;
using vt::CapturedLog;

namespace {

// A separate string, because a hex escape in a literal takes in the hex digits after it: "\x1d21"
// would be read as one oversized escape. The constants here are built in order of definition, so a
// string has to stay below the ones it is joined from.
const std::string GS = "\x1d";
// Reads as 0847000, then 123456, then check digit 8. Tests that cut this text or count positions
// in it rely on its 14 characters.
const std::string kNationalGtin = "08470001234568"; // national code 123456, check digit right
const std::string kForeignGtin = "08412345678905";  // outside the national range
// 01 product code, 17 expiry, 10 batch, GS, 21 serial.
const std::string kPack = "01" + kNationalGtin + "17261231" + "10AB12" + GS + "21XY34";

// Given to CapturedLog by the tests that compare DEBUG events.
const std::string kDebug = "velunor_model=debug";

// Returns the messages in the order they were logged. The level is compared exactly and WARN is
// held padded, as " WARN". Asking for "WARN" would match nothing, and a check that there are no
// warnings would then pass whatever was logged.
std::vector<std::string> drug_messages(const CapturedLog &log, std::string_view level) {
  std::vector<std::string> out;
  for (const auto &event : log.events())
    if (event.target == log::kDrug && event.level == level)
      out.push_back(event.message);
  return out;
}

// Four strings in a row, so a swapped pair still compiles. Serial comes before batch here, while
// kPack has the batch first.
DrugItemDto pack(std::string gtin, std::string ntin, std::string serial, std::string batch,
                 year_month_day expiry) {
  return {std::move(gtin), std::move(ntin), std::move(serial), std::move(batch), expiry};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Cleaning the scanned text

struct NormaliseCase {
  // Also becomes the test's name in gtest, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char *name;
  std::string input;
  std::string expected;
};

class Normalise : public ::testing::TestWithParam<NormaliseCase> {};

// Prints the name because the input holds escape and control bytes that would garble a test
// listing.
void PrintTo(const NormaliseCase &c, std::ostream *os) { *os << c.name; }

TEST_P(Normalise, GivesTheCleanText) {
  EXPECT_EQ(normalise_scan_text(GetParam().input), GetParam().expected);
}

// PairFormedByRemoval shows why one pass over the pairs is not enough: in ESC ESC [ [ A the inner
// pair goes first, the outer ESC and [ then meet and go too, and A is left. Some literals are
// split in two because a letter such as b or d straight after \x1b or \x07 would be read as part
// of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalise,
    ::testing::Values(NormaliseCase{"KeyedSeparator", "ab\x1b[19~cd", "ab" + GS + "cd"},
                      NormaliseCase{"TwoKeyedSeparators", "\x1b[19~a\x1b[19~", GS + "a" + GS},
                      NormaliseCase{"LineEndsRemoved", "ab\r\ncd\n\r", "abcd"},
                      NormaliseCase{"CrLfInsideKeyedSeparator", "a\x1b[1\r\n9~b", "a" + GS + "b"},
                      NormaliseCase{"OtherSequenceWithTilde", "a\x1b[42~b", "a" + GS + "b"},
                      NormaliseCase{"UnclosedSequenceLosesOnlyEscBracket", "a\x1b[Ab", "aAb"},
                      NormaliseCase{"TildeLaterSwallowsTheData", "a\x1b[Adata~b", "a" + GS + "b"},
                      NormaliseCase{"PairFormedByRemoval", "\x1b\x1b[[A", "A"},
                      NormaliseCase{"LoneEscTabAndControlsDropped",
                                    "a\x1b"
                                    "b\tc\x07"
                                    "d\x7f",
                                    "abcd"},
                      NormaliseCase{"NonAsciiDropped",
                                    "caf\xc3\xa9 \xe2\x82\xac"
                                    "1",
                                    "caf 1"},
                      NormaliseCase{"GroupSeparatorKept", GS + "a" + GS, GS + "a" + GS},
                      NormaliseCase{"Empty", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The cleaning told step by step, the slow way: replace every ESC [ 1 9 ~, drop CR and LF, then
// take the first ESC [ pair again and again.
std::string normalise_reference(std::string text) {
  // Complete separators go first, so that an earlier unclosed ESC [ cannot reach their tilde. ESC
  // [ a ESC [ 1 9 ~ b becomes a GS b this way; without this step the first pair would run to the
  // tilde and the a would be lost, leaving GS b.
  for (std::size_t at; (at = text.find("\x1b[19~")) != std::string::npos;)
    text.replace(at, 5, GS);
  // Line ends must go before the pair search, since removing them can join a pair: ESC CR [
  // becomes ESC [ and is then handled as one. Done later, the [ would stay behind as data.
  std::erase(text, '\r');
  std::erase(text, '\n');
  // The search restarts from the beginning each time, so pairs formed by a removal are found as
  // well. It ends because each turn shortens the text: at least three bytes become one GS, or two
  // bytes are erased.
  for (std::size_t at; (at = text.find("\x1b[")) != std::string::npos;) {
    // The nearest tilde closes the sequence whatever lies between, so real data can be swallowed
    // with it. With no tilde left, only the two bytes of the pair are dropped.
    const std::size_t tilde = text.find('~', at + 2);
    if (tilde != std::string::npos)
      text.replace(at, tilde - at + 1, GS);
    else
      text.erase(at, 2);
  }
  // Comes last because it drops lone ESC bytes. Run earlier, it would break up the pairs that the
  // loop looks for.
  return keep_scan_chars(text);
}

// The fixed seed makes a failure repeatable. The alphabet holds the bytes the cleaning treats
// specially and a plain letter, so short texts often contain broken, nested and split sequences
// that the table above does not list.
TEST(Normalise, AgreesWithTheStepByStepCleaningOnRandomTexts) {
  const std::string alphabet = std::string("\x1b[~19a\r\n") + GS + "\t";
  std::mt19937 random(12345);
  // Both bounds of the distribution are inclusive, hence size() - 1. Length 0 is drawn as well, so
  // empty texts are covered.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text(length(random), ' ');
    for (char &c : text)
      c = alphabet[pick(random)];
    ASSERT_EQ(normalise_scan_text(text), normalise_reference(text))
        << ::testing::PrintToString(text);
  }
}

TEST(KeepScanChars, KeepsGsAndPrintableAsciiOnly) {
  // The length 8 is passed because the text begins with a zero byte, at which a string built from
  // the bare literal would stop. Space and tilde are the two ends of the printable range and are
  // kept; 0x1f and 0x1e, on either side of GS, are dropped.
  EXPECT_EQ(keep_scan_chars(std::string("\x00 ~\x1f\x1d\x1e\x80\xff", 8)), " ~\x1d");
}

// ---------------------------------------------------------------------------------------------
// Where a variable-length value ends

struct FieldEndCase {
  const char *name;
  std::string text;
  // Offset of the value's first character, just past its identifier. A terminator code found
  // exactly here is taken as data, so "21ABC" read from 0 runs to 5; a GS here ends the value at
  // once.
  std::size_t start;
  bool batch; // terminators of a batch (17, 21, 712); else those of a serial (10, 17, 712)
  // An index into the whole text, not a length: in "0110AB21CD" read from 4 the end is 6. It
  // equals the text's size when nothing ends the value.
  std::size_t expected;
};

class FieldEnd : public ::testing::TestWithParam<FieldEndCase> {};

void PrintTo(const FieldEndCase &c, std::ostream *os) { *os << c.name; }

TEST_P(FieldEnd, FindsTheEnd) {
  const auto &c = GetParam();
  // The value's own identifier is not in its list: 10 does not end a batch, nor 21 a serial.
  const std::size_t end = c.batch ? find_field_end(c.text, c.start, {"17", "21", "712"})
                                  : find_field_end(c.text, c.start, {"10", "17", "712"});
  EXPECT_EQ(end, c.expected);
}

// A terminator code counts only if what follows fits it. In "AB17261231" the digits after 17 form
// a date, so the value ends at 2; in "AB17261331" the month is 13, so all ten characters are data.
// A 10 inside a serial needs a complete 17 date somewhere after it: "AB10171212" has just four
// digits after its 17 and runs to the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldEnd,
    ::testing::Values(
        FieldEndCase{"AtTheEnd", "10", 2, true, 2},
        FieldEndCase{"NoTerminator", "ABCD", 0, true, 4},
        FieldEndCase{"GroupSeparator", "AB" + GS + "CD", 0, true, 2},
        FieldEndCase{"GroupSeparatorAtStartEndsAtOnce", GS + "21X", 0, true, 0},
        FieldEndCase{"SerialAiEndsBatch", "AB21XY", 0, true, 2},
        FieldEndCase{"ValidExpiryEndsBatch", "AB17261231", 0, true, 2},
        FieldEndCase{"DayZeroCountsInExpiry", "AB17261200", 0, true, 2},
        FieldEndCase{"MonthThirteenIsData", "AB17261331", 0, false, 10},
        FieldEndCase{"DayThirtyTwoIsData", "AB17261232", 0, false, 10},
        FieldEndCase{"ShortExpiryIsData", "AB1726123", 0, false, 9},
        FieldEndCase{"NationalAiNeedsSixDigits", "AB712123456", 0, true, 2},
        FieldEndCase{"NationalAiWithLetterIsData", "AB71212345X", 0, false, 11},
        FieldEndCase{"BatchAiNeedsDateLater", "AB10CD" + GS + "17261231", 0, false, 2},
        FieldEndCase{"BatchAiWithoutDateIsData", "AB10CDEFGHIJ", 0, false, 12},
        FieldEndCase{"BatchAiWithIncompleteDateIsData", "AB10171212", 0, false, 10},
        FieldEndCase{"NoTerminatorAtStartBatch", "21ABC", 0, true, 5},
        FieldEndCase{"NoTerminatorAtStartSerial", "10AB" + GS + "17261231", 0, false, 4},
        FieldEndCase{"TerminatorAfterStartStillCounts", "X21Y", 0, true, 1},
        FieldEndCase{"StartInsideText", "0110AB21CD", 4, true, 6}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Expiry dates

TEST(ExpiryDate, ReadsTwoDigitYearsAndDayZero) {
  struct Case {
    const char *text;
    // Empty when the text must be refused; reason then holds the exact error text, and is null
    // otherwise.
    std::optional<year_month_day> date;
    const char *reason;
  };
  // Two-digit years turn over between 69 and 70: "690101" is 2069, "700101" is 1970. Day 00 stands
  // for the last day of the month and so depends on leap years: "240200" is 29 February 2024,
  // "230200" is 28 February 2023. Month 00 or 13 is refused, even with day 00.
  const Case cases[] = {
      {"261231", 2026y / 12 / 31, nullptr},
      {"690101", 2069y / 1 / 1, nullptr},
      {"700101", 1970y / 1 / 1, nullptr},
      {"991231", 1999y / 12 / 31, nullptr},
      {"000229", 2000y / 2 / 29, nullptr},
      {"010229", std::nullopt, "input is out of range"},
      {"240200", 2024y / 2 / 29, nullptr},
      {"230200", 2023y / 2 / 28, nullptr},
      {"261100", 2026y / 11 / 30, nullptr},
      {"261300", std::nullopt, "input is out of range"},
      {"261301", std::nullopt, "input is out of range"},
      {"260001", std::nullopt, "input is out of range"},
      {"260431", std::nullopt, "input is out of range"},
      {"260132", std::nullopt, "input is out of range"},
      {"26A231", std::nullopt, "input contains invalid characters"},
      {"2612 1", std::nullopt, "input contains invalid characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const auto date = parse_expiry_date(c.text);
    // Stops the test on a mismatch, so that the code below does not read a date or an error that
    // isn't there.
    ASSERT_EQ(date.has_value(), c.date.has_value());
    if (c.date)
      EXPECT_EQ(*date, *c.date);
    else
      EXPECT_EQ(date.error(), c.reason);
  }
}

// ---------------------------------------------------------------------------------------------
// GS1 element strings

struct ParseCase {
  const char *name;
  std::string text;
  std::optional<DrugItemDto> item; // the result, or
  std::string error;               // the error text
};

class ParseDrugItem : public ::testing::TestWithParam<ParseCase> {};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

TEST_P(ParseDrugItem, GivesItemOrError) {
  const auto &c = GetParam();
  CapturedLog log;
  const auto result = DrugItemDto::parse(c.text);
  if (c.item) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *c.item);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// What kPack should give. It is shared by the cases that change only separators, line ends or
// surrounding data and must still come to the same item.
const DrugItemDto kPackItem = pack(kNationalGtin, "123456", "XY34", "AB12", 2026y / 12 / 31);
const std::string kSimpleRefusal = "Cannot parse simple barcode '{}' as DrugItemDto. Simple "
                                   "barcodes only contain product code and lack required fields "
                                   "(expiry date, batch, serial number). Use ProductCode::parse() "
                                   "instead.";

// Puts the text into the refusal in place of {}. Pass the text as it stands after cleaning, since
// that is what the error quotes: "847000123\r\n4568" is reported as 8470001234568. The template
// must keep its {}, or replace would throw.
std::string refusal(const std::string &text) {
  std::string out = kSimpleRefusal;
  out.replace(out.find("{}"), 2, text);
  return out;
}

// Positions in the errors count from 0 in the cleaned text and point just past the identifier. In
// ShortExpiry, 01 and its 14 digits fill 0 to 15 and 17 fills 16 and 17, so the five digits left
// are reported at position 18. The é of NonAsciiCountsForNoPosition is gone before counting, so
// its position is 2. Fields may come in any order; a repeated expiry replaces the earlier one, and
// a 712 value wins over the code derived from the GTIN.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDrugItem,
    ::testing::Values(
        ParseCase{"FullPack", kPack, kPackItem, ""},
        ParseCase{"WithoutSeparatorSerialEndsBatch",
                  "01" + kNationalGtin + "17261231" + "10AB12" + "21XY34", kPackItem, ""},
        ParseCase{"KeyedSeparator", "01" + kNationalGtin + "1726123110AB12\x1b[19~21XY34",
                  kPackItem, ""},
        ParseCase{"OtherEscapeSequence", "01" + kNationalGtin + "1726123110AB12\x1b[0;5~21XY34",
                  kPackItem, ""},
        ParseCase{"CrLfAtTheEnd", kPack + "\r\n", kPackItem, ""},
        ParseCase{"NonAsciiCountsForNoPosition",
                  "\xc3\xa9"
                  "01" +
                      kNationalGtin.substr(0, 10),
                  std::nullopt, "Invalid GTIN length at position 2"},
        ParseCase{"Plain13Digits", "8470001234568", std::nullopt, refusal("8470001234568")},
        ParseCase{"Plain14Digits", kNationalGtin, std::nullopt, refusal(kNationalGtin)},
        ParseCase{"Plain13DigitsAfterCleaning", "847000123\r\n4568", std::nullopt,
                  refusal("8470001234568")},
        ParseCase{"FifteenDigitsAreWalked", "012345678901234", std::nullopt,
                  "Invalid GTIN length at position 2"},
        ParseCase{"EmptyText", "", std::nullopt,
                  "Missing required fields - GTIN: false, NTIN: false, Serial: false, Batch: "
                  "false, Expiry: false"},
        ParseCase{"MissingSerial", "01" + kNationalGtin + "17261231" + "10AB12", std::nullopt,
                  "Missing required fields - GTIN: true, NTIN: true, Serial: false, Batch: true, "
                  "Expiry: true"},
        ParseCase{"ForeignGtinHasNoNationalCode",
                  "01" + kForeignGtin + "17261231" + "10AB12" + GS + "21XY34", std::nullopt,
                  "Missing required fields - GTIN: true, NTIN: false, Serial: true, Batch: true, "
                  "Expiry: true"},
        ParseCase{"NationalAiWithForeignGtin",
                  "01" + kForeignGtin + "712654321" + "17261231" + "10AB12" + GS + "21XY34",
                  pack(kForeignGtin, "654321", "XY34", "AB12", 2026y / 12 / 31), ""},
        ParseCase{"NationalAiWinsOverDerivedCode",
                  "01" + kNationalGtin + "17261231" + "10AB12" + GS + "21XY34" + GS + "712654321",
                  pack(kNationalGtin, "654321", "XY34", "AB12", 2026y / 12 / 31), ""},
        ParseCase{"ShortGtin", "01" + kNationalGtin.substr(0, 10), std::nullopt,
                  "Invalid GTIN length at position 2"},
        ParseCase{"ShortExpiry", "01" + kNationalGtin + "1726123", std::nullopt,
                  "Invalid expiry date length at position 18"},
        ParseCase{"MonthThirteen", "17261331" + GS + "01" + kNationalGtin, std::nullopt,
                  "Failed to parse date '261331': input is out of range"},
        ParseCase{"LetterInDate", "1726A231", std::nullopt,
                  "Failed to parse date '26A231': input contains invalid characters"},
        ParseCase{"LeapDayOfYearZero", "01" + kNationalGtin + "17000229" + "10AB" + GS + "21XY",
                  pack(kNationalGtin, "123456", "XY", "AB", 2000y / 2 / 29), ""},
        ParseCase{"NoLeapDayInYearOne", "01" + kNationalGtin + "17010229" + "10AB", std::nullopt,
                  "Failed to parse date '010229': input is out of range"},
        ParseCase{"DayZeroIsLastDayOfMonth",
                  "01" + kNationalGtin + "17240200" + "10AB" + GS + "21XY",
                  pack(kNationalGtin, "123456", "XY", "AB", 2024y / 2 / 29), ""},
        ParseCase{"ShortNationalNumber", "7121234", std::nullopt,
                  "Invalid national number length at position 3"},
        ParseCase{"EmptyBatchBeforeSeparator", "10" + GS + "21XY", std::nullopt,
                  "Empty batch number at position 2"},
        ParseCase{"EmptyBatchAtTheEnd", "01" + kNationalGtin + "10", std::nullopt,
                  "Empty batch number at position 18"},
        ParseCase{"EmptySerialBeforeSeparator", "21" + GS + "10AB", std::nullopt,
                  "Empty serial number at position 2"},
        ParseCase{"BatchEndedByValidExpiry", "10AB17261231" + GS + "01" + kNationalGtin + "21XY",
                  pack(kNationalGtin, "123456", "XY", "AB", 2026y / 12 / 31), ""},
        ParseCase{"BatchRunsPastInvalidExpiry",
                  "01" + kNationalGtin + "21XY" + GS + "17261231" + "10AB17261331",
                  pack(kNationalGtin, "123456", "XY", "AB17261331", 2026y / 12 / 31), ""},
        ParseCase{"SerialEndedByBatchBeforeExpiry",
                  "01" + kNationalGtin + "21AB10CD" + GS + "17261231",
                  pack(kNationalGtin, "123456", "AB", "CD", 2026y / 12 / 31), ""},
        ParseCase{"BatchBeginningWithSerialAi",
                  "01" + kNationalGtin + "17261231" + "1021A7" + GS + "21XY",
                  pack(kNationalGtin, "123456", "XY", "21A7", 2026y / 12 / 31), ""},
        ParseCase{"SerialBeginningWithBatchAi",
                  "01" + kNationalGtin + "2110ABCDEFGH" + GS + "17261231" + "10LOT",
                  pack(kNationalGtin, "123456", "10ABCDEFGH", "LOT", 2026y / 12 / 31), ""},
        ParseCase{"UnknownAiSkippedToSeparator", "71X9" + GS + kPack, kPackItem, ""},
        ParseCase{"UnknownAiWithoutSeparatorEndsWalk",
                  "91ABC01" + kNationalGtin + "17261231" + "10AB12" + "21XY34", std::nullopt,
                  "Missing required fields - GTIN: false, NTIN: false, Serial: false, Batch: "
                  "false, Expiry: false"},
        ParseCase{"LaterExpiryWins", "17250101" + kPack,
                  pack(kNationalGtin, "123456", "XY34", "AB12", 2026y / 12 / 31), ""},
        ParseCase{"LaterExpiryWinsAfterEarlier", kPack + GS + "17270630",
                  pack(kNationalGtin, "123456", "XY34", "AB12", 2027y / 6 / 30), ""},
        ParseCase{"LastLoneCharacterIgnored", kPack + GS + "9", kPackItem, ""},
        ParseCase{"LoneCharacterAfterFixedValueIgnored",
                  "10AB12" + GS + "21XY34" + GS + "17261231" + "01" + kNationalGtin + "9",
                  kPackItem, ""},
        ParseCase{"SeparatorsAtTheStart", GS + GS + kPack, kPackItem, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The text starts with 71 followed by X, so it is not 712 and is reported as unknown. The walk
// resumes after the next GS and still finds the whole pack.
TEST(ParseDrugItemLog, LogsEachAiAndUnknownOnes) {
  CapturedLog log(kDebug);
  ASSERT_TRUE(DrugItemDto::parse("71X9" + GS + kPack).has_value());
  EXPECT_EQ(drug_messages(log, " WARN"), std::vector<std::string>{"Unknown AI code: 71"});
  std::vector<std::string> processed;
  // Keeps only the messages about identifiers, so other DEBUG events of the parser do not affect
  // the comparison. The unknown 71 is listed too, while separators leave no entry.
  for (const auto &m : drug_messages(log, "DEBUG"))
    if (m.starts_with("Processing AI: "))
      processed.push_back(m);
  EXPECT_EQ(processed,
            (std::vector<std::string>{"Processing AI: 71", "Processing AI: 01", "Processing AI: 17",
                                      "Processing AI: 10", "Processing AI: 21"}));
}

TEST(ParseDrugItemLog, GroupSeparatorInAiIsShownAsRead) {
  // A lone character before a separator gives a two-character identifier holding the GS.
  CapturedLog log(kDebug);
  (void)DrugItemDto::parse("9" + GS + "XX");
  // The single warning also shows that XX is not read as an identifier: the GS was used up by "9"
  // + GS, no other follows, and the walk ends there.
  EXPECT_EQ(drug_messages(log, " WARN"), std::vector<std::string>{"Unknown AI code: 9" + GS});
}

TEST(ParseDrugItemLog, StopsAtTheFirstError) {
  CapturedLog log(kDebug);
  // Only five digits precede the GS, so the GTIN fails. Had the walk gone on to 91, there would be
  // a warning for it and a second DEBUG event.
  const auto result = DrugItemDto::parse("01" + kNationalGtin.substr(0, 5) + GS + "91X");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(drug_messages(log, " WARN").empty());
  EXPECT_EQ(drug_messages(log, "DEBUG"), std::vector<std::string>{"Processing AI: 01"});
}

// ---------------------------------------------------------------------------------------------
// Product codes

TEST(ProductCodeParse, ThirteenDigitsGetALeadingZero) {
  CapturedLog log(kDebug);
  const auto code = ProductCode::parse("8470001234568");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->as_str(), kNationalGtin);
  // The event shows the text as it was passed in, before the leading zero is added.
  EXPECT_EQ(drug_messages(log, "DEBUG"),
            std::vector<std::string>{"Trying to parse: ->8470001234568<-"});
  EXPECT_TRUE(drug_messages(log, " WARN").empty());
  EXPECT_EQ(national_code_from_gtin(*code), "123456");
}

// The check digit worked out from the first 13 digits is 8, but the text ends in 0. The code is
// accepted and kept unchanged, and the mismatch shows only as a warning.
TEST(ProductCodeParse, WrongCheckDigitIsOnlyReported) {
  CapturedLog log(kDebug);
  const auto code = ProductCode::parse("08470001234560");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->as_str(), "08470001234560");
  EXPECT_EQ(drug_messages(log, " WARN"),
            std::vector<std::string>{"Checksum 8 differs from 08470001234560 last digit"});
}

TEST(ProductCodeParse, WrongLengthIsRefusedAfterTheDebugEvent) {
  // One character too few, one too many, and none at all. The error begins with the text itself,
  // so for the empty text it begins with a space.
  for (const std::string text : {"847000123456", "084700012345681", ""}) {
    CapturedLog log(kDebug);
    const auto code = ProductCode::parse(text);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error(), text + " has invalid length (expected 13 or 14 digits)");
    EXPECT_EQ(drug_messages(log, "DEBUG"),
              std::vector<std::string>{"Trying to parse: ->" + text + "<-"});
  }
}

// Only the length decides acceptance. Letters add nothing to the sum, so the computed digit is 0;
// the last character is M, not 0, and a warning follows.
TEST(ProductCodeParse, LettersAreNotDigitsOfTheCheck) {
  CapturedLog log(kDebug);
  const auto code = ProductCode::parse("ABCDEFGHIJKLM");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->as_str(), "0ABCDEFGHIJKLM");
  EXPECT_EQ(drug_messages(log, " WARN"),
            std::vector<std::string>{"Checksum 0 differs from 0ABCDEFGHIJKLM last digit"});
}

TEST(ProductCodeParse, ControlCharactersReachTheLogEscaped) {
  CapturedLog log(kDebug);
  // Has to be exactly 13 bytes to pass the length check. The literal is split so that the 0 after
  // \x07 is not taken into the escape.
  const std::string text = "847\x1b]0;x\x07"
                           "0123"; // 13 bytes with a terminal title sequence
  ASSERT_EQ(text.size(), 13u);
  ASSERT_TRUE(ProductCode::parse(text).has_value());
  // Looks at the written lines for raw control bytes, while the comparison below expects the
  // message itself to hold visible text such as \x1B, with a backslash and upper-case hex digits.
  for (const auto &line : log.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  }
  EXPECT_EQ(drug_messages(log, "DEBUG"),
            std::vector<std::string>{"Trying to parse: ->847\\x1B]0;x\\x070123<-"});
}

// Weights 3 and 1 alternate from the right, so 12 and 13 digits both work. For 0847000123456 the
// sum is 72 and 8 brings it to 80; for 400638133393 it is 89, giving 1. A sum already at a
// multiple of ten gives 0, not 10.
TEST(CheckDigit, IsTheGs1ModuloTen) {
  EXPECT_EQ(gtin_check_digit("0847000123456"), 8);
  EXPECT_EQ(gtin_check_digit("0841234567890"), 5);
  EXPECT_EQ(gtin_check_digit("0000000000000"), 0);
  EXPECT_EQ(gtin_check_digit("0ABCDEFGHIJKL"), 0);
  EXPECT_EQ(gtin_check_digit("400638133393"), 1); // a well-known EAN-13: 4006381333931
}

// A seventh character is cut off: "1234568" gives "123456". Only the length is checked, so letters
// pass.
TEST(NationalCode, SixOrSevenCharacters) {
  EXPECT_EQ(parse_national_code("123456").value(), "123456");
  EXPECT_EQ(parse_national_code("1234568").value(), "123456");
  EXPECT_EQ(parse_national_code("ABCDEF").value(), "ABCDEF");
  const auto five = parse_national_code("12345");
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error(), "12345 has invalid length (expected 6 or 7 digits, got 5)");
  EXPECT_EQ(parse_national_code("12345678").error(),
            "12345678 has invalid length (expected 6 or 7 digits, got 8)");
}

// The code is the six characters after 0847000, without the last one: "0847000ABCDEFG" gives
// "ABCDEF". A GTIN outside that range is still a valid product code, but gives no national code.
TEST(NationalCode, OnlyFromTheNationalRange) {
  EXPECT_EQ(national_code_from_gtin(ProductCode::parse(kNationalGtin).value()), "123456");
  EXPECT_EQ(national_code_from_gtin(ProductCode::parse(kForeignGtin).value()), std::nullopt);
  EXPECT_EQ(national_code_from_gtin(ProductCode::parse("0847000ABCDEFG").value()), "ABCDEF");
}

// ---------------------------------------------------------------------------------------------
// The medicine-code check and the national code of a scanned text

TEST(IsDrugCode, DecidesByLengthDigitsAndStructure) {
  struct Case {
    std::string text;
    bool expected;
  };
  // Exactly 13 digits count as a code by themselves. Other texts have to parse as a complete
  // element string, so 14 digits alone fail although ProductCode accepts them. Length is judged
  // before cleaning: "8470001234568\r\n" has 15 bytes, goes to the structure parser, and is
  // refused there as a plain code.
  const Case cases[] = {
      {"8470001234568", true}, // plain product code
      {"8470001234560", true}, // wrong check digit is still a code
      {"4006381333931", true}, // any 13 digits
      {kNationalGtin, false},  // 14 digits alone
      {"084700012345681", false},
      {"847000123456", false}, // under 13 bytes
      {"", false},
      {"847000123456A", false}, // a letter in 13 characters: no element string
      {"QZ12345678901", false}, // a sheet identifier
      {kPack, true},
      {kPack + "\r\n", true},
      {"01" + kNationalGtin + "17261231" + "10AB12", false}, // no serial
      {"8470001234568\r\n", false}, // cleaned it is a plain code, which the structure refuses
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_drug_code(c.text), c.expected);
  }
}

TEST(IsDrugCode, ThirteenDigitsGoThroughTheProductCodeParser) {
  CapturedLog log(kDebug);
  EXPECT_TRUE(is_drug_code("8470001234560"));
  EXPECT_EQ(drug_messages(log, "DEBUG"),
            std::vector<std::string>{"Trying to parse: ->8470001234560<-"});
  EXPECT_EQ(drug_messages(log, " WARN"),
            std::vector<std::string>{"Checksum 8 differs from 08470001234560 last digit"});
  // Empties the log so that the check below sees only the 14-digit call. That call leaves no line
  // even at debug level, which shows it does not reach the product code parser.
  log.clear();
  EXPECT_FALSE(is_drug_code(kNationalGtin));
  EXPECT_TRUE(log.lines().empty());
}

// An element string is read for its fields; a text that is not one is tried as a product code.
// That is why 14 digits alone give a code here although is_drug_code refuses them.
TEST(ExtractNationalCode, FromStructureOrProductCode) {
  EXPECT_EQ(extract_national_code(kPack), "123456");
  EXPECT_EQ(
      extract_national_code("01" + kForeignGtin + "712654321" + "17261231" + "10AB" + GS + "21XY"),
      "654321");
  EXPECT_EQ(extract_national_code("8470001234568"), "123456");
  EXPECT_EQ(extract_national_code(kNationalGtin), "123456");
  EXPECT_EQ(extract_national_code("4006381333931"), std::nullopt);
  EXPECT_EQ(extract_national_code("847000123456"), std::nullopt);
  // Fails both ways: batch and serial are missing from the structure, and 24 characters are too
  // long for a product code. The GTIN inside is not used by itself.
  EXPECT_EQ(extract_national_code("01" + kNationalGtin + "17261231"), std::nullopt);
}
