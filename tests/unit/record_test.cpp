/*
 * Compares number rounding, number text, parsing and the printed forms of a record with exact
 * expected values. The number tests run small tables through one call each. The JSON test feeds
 * generated nesting to the parser and asks only whether a document came back. The form tests build
 * a record key by key and compare one whole string, so key order, spacing, escapes and the integer
 * or double kind of a number are all pinned.
 */
#include "base/record.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// 16.625 is an exact double, so it is a real tie and goes to the even 16.62. 2.675 is stored
// slightly below its decimal form and so gives 2.67 without being a tie. Multiplying 0.35 by ten
// first would round to 3.5 and lose that difference.
TEST(Numbers, RoundToDecimalsTiesToEvenOnTheExactDouble) {
  struct Case { double x; int n; double want; };
  for (const auto& c : {Case{16.625, 2, 16.62}, Case{0.25, 1, 0.2}, Case{2.675, 2, 2.67},
                        Case{0.35, 1, 0.3}, Case{1.005, 2, 1.0}, Case{-16.625, 2, -16.62},
                        Case{119.999, 1, 120.0}, Case{7.0, 0, 7.0}})
    EXPECT_EQ(round_to(c.x, c.n), c.want) << c.x << " to " << c.n;
}

// Both 1.5 and 2.5 give 2, and 1804.5 gives 1804.
TEST(Numbers, IntegerRoundingSendsHalvesToEven) {
  struct Case { double x; long long want; };
  for (const auto& c : {Case{0.5, 0}, Case{1.5, 2}, Case{2.5, 2}, Case{3.5, 4}, Case{-2.5, -2},
                        Case{1804.8, 1805}, Case{1804.5, 1804}})
    EXPECT_EQ(round_half_even(c.x), c.want) << c.x;
}

// The exponent form starts at 1e16 and below 0.0001, and its exponent has at least two digits.
TEST(Numbers, ShortestTextKeepsPointZero) {
  struct Case { double x; const char* want; };
  for (const auto& c : {Case{120.0, "120.0"}, Case{0.1, "0.1"}, Case{16.62, "16.62"},
                        Case{-3.0, "-3.0"}, Case{1e16, "1e+16"}, Case{1.5e-5, "1.5e-05"},
                        Case{0.0001, "0.0001"}, Case{123456789012345.6, "123456789012345.6"},
                        Case{0.0, "0.0"}})
    EXPECT_EQ(num_text(c.x), c.want);
}

TEST(Numbers, LenientParsing) {
  EXPECT_EQ(parse_int(" -42 "), -42);
  EXPECT_EQ(parse_int("+7"), 7);
  // Blanks may surround the number, but the rest must be read to its end: "12a" is no 12.
  for (const char* bad : {"", " ", "4 2", "0x10", "12a", "++1", "1.0"})
    EXPECT_FALSE(parse_int(bad).has_value()) << bad;
  EXPECT_EQ(parse_int32(" 2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(parse_int32("-2147483648"), -2147483647 - 1);
  // The third text overflows 64 bits too.
  for (const char* outside : {"2147483648", "-2147483649", "99999999999999999999"})
    EXPECT_FALSE(parse_int32(outside).has_value()) << outside;
  EXPECT_EQ(parse_double(" 120.5\n"), 120.5);
  EXPECT_FALSE(parse_double("1.2.3").has_value());
}

// Depth is counted by a flat scan before anything is built: strings and their escapes do not
// count, and a document past MAX_JSON_DEPTH is malformed however deep it goes.
TEST(ParseJson, NestingBeyond64LevelsIsMalformed) {
  const auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case { const char* what; std::string text; bool parsed; };
  // The object around the arrays is a level itself, so 63 arrays inside it reach 64.
  for (const auto& c : {Case{"64 arrays", arrays(64), true}, Case{"65 arrays", arrays(65), false},
                        Case{"100,000 arrays", arrays(100000), false},
                        Case{"64 levels of objects and arrays", "{\"a\": " + arrays(63) + "}", true},
                        Case{"65 levels of objects and arrays", "{\"a\": " + arrays(64) + "}", false},
                        Case{"brackets inside a string", "[\"" + std::string(100, '[') + "\"]", true},
                        Case{"an escaped quote keeps the string open", "[\"\\\"" + std::string(100, '{') + "\"]", true},
                        Case{"an escaped backslash ends before the quote", "[\"\\\\\", " + arrays(64) + "]", false},
                        Case{"closers first", "]" + arrays(70), false}, Case{"not JSON", "{\"a\": ", false},
                        Case{"a number", "13", true}}) {
    const auto doc = parse_json(c.text);
    EXPECT_EQ(doc.has_value(), c.parsed) << c.what;
  }
  EXPECT_EQ(parse_json("{\"b\": 13.0, \"a\": [13]}")->dump(), "{\"b\":13.0,\"a\":[13]}");
}

// Unlike dump, this form puts a space after each comma and colon.
TEST(Forms, OneLineJsonKeepsOrderTypesAndUnicode) {
  Record r;
  r["b"] = 13;
  r["a"] = 13.0;
  r["名"] = "小米 \"x\"\n";
  r["l"] = Record::array({1, nullptr, true});
  r["e"] = Record::object();
  EXPECT_EQ(json_line(r),
            "{\"b\": 13, \"a\": 13.0, \"名\": \"小米 \\\"x\\\"\\n\", \"l\": [1, null, true], \"e\": {}}");
}

TEST(Forms, IndentedStatistics) {
  Record r;
  r["frames"] = 2;
  r["error"] = "帧数不足";
  r["x"] = Record::array({1.5});
  EXPECT_EQ(json_indented(r), "{\n  \"frames\": 2,\n  \"error\": \"帧数不足\",\n  \"x\": [\n    1.5\n  ]\n}");
}

// A text holding only a single quote is put in double quotes; one holding both kinds keeps single
// quotes and escapes the inner one.
TEST(Forms, ConsoleRecordText) {
  Record r;
  r["ok"] = true;
  r["path"] = "C:\\out.csv";
  r["hz"] = 120.0;
  r["n"] = 3;
  r["q"] = "it's";
  r["both"] = "'\"";
  EXPECT_EQ(record_text(r),
            "{'ok': True, 'path': 'C:\\\\out.csv', 'hz': 120.0, 'n': 3, 'q': \"it's\", 'both': '\\'\"'}");
}

}  // namespace
}  // namespace corvane
