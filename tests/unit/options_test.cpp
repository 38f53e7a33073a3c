/*
 * Feeds argument lists to parse_options and checks the three things it hands back: the options, an
 * error text and a help flag. Accepted lines must give the expected value in every compared field,
 * with no error and no help. Malformed lines must give an error text, and a help request must
 * raise the flag even when an unknown option follows it.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Options, Accepted) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // Starts from a default Options, so a case states just the fields its arguments change and the
  // comparison also shows that the others kept their defaults.
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  // Long names may be shortened while one option still fits: "--cou" is the counter test and
  // "--comp" the comparison. A repeated option keeps its last value, so " 7 " followed by "+8"
  // gives 8.
  const Case cases[] = {
      {{}, Options{}},
      {{"--cli", "--seconds", "60", "--no-perfetto", "--csv", "out.csv", "--report"},
       with([](Options& o) { o.cli = true; o.seconds = 60; o.no_perfetto = true; o.csv = "out.csv"; o.report = true; })},
      {{"--sec=-5", "--cl"}, with([](Options& o) { o.seconds = -5; o.cli = true; })},
      {{"--seconds", "-5"}, with([](Options& o) { o.seconds = -5; })},
      {{"--counter-test", "5", "--cli"}, with([](Options& o) { o.counter_test = 5; o.cli = true; })},
      {{"--cou=3"}, with([](Options& o) { o.counter_test = 3; })},
      {{"--compare", "20250114_013012", "20250115_090000", "--json"},
       with([](Options& o) { o.compare = std::pair("20250114_013012", "20250115_090000"); o.json = true; })},
      {{"--comp=a", "b"}, with([](Options& o) { o.compare = std::pair("a", "b"); })},
      {{"--cs", "a=b.csv", "--csv=", "--no"}, with([](Options& o) { o.csv = ""; o.no_perfetto = true; })},
      {{"--seconds", " 7 ", "--seconds", "+8"}, with([](Options& o) { o.seconds = 8; })},
      {{"--cli", "--serial", "R5CT1000AAA", "--json"}, with([](Options& o) { o.cli = true; o.serial = "R5CT1000AAA"; o.json = true; })},
      {{"--ser=127.0.0.2:5555", "--j"}, with([](Options& o) { o.serial = "127.0.0.2:5555"; o.json = true; })},
  };
  for (const auto& c : cases) {
    const auto p = parse_options(c.args);
    EXPECT_TRUE(p.error.empty()) << p.error;
    EXPECT_FALSE(p.help);
    EXPECT_EQ(p.options.cli, c.want.cli);
    EXPECT_EQ(p.options.seconds, c.want.seconds);
    EXPECT_EQ(p.options.no_perfetto, c.want.no_perfetto);
    EXPECT_EQ(p.options.csv, c.want.csv);
    EXPECT_EQ(p.options.report, c.want.report);
    EXPECT_EQ(p.options.counter_test, c.want.counter_test);
    EXPECT_EQ(p.options.serial, c.want.serial);
    EXPECT_EQ(p.options.json, c.want.json);
    EXPECT_EQ(p.options.compare, c.want.compare);
  }
}

TEST(Options, HelpAndMalformedLines) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--he"}, {"--cli", "-h", "--bogus"}})
    EXPECT_TRUE(parse_options(args).help);
  // A prefix that fits several options is an error: "--se" could be seconds or serial, "--co"
  // counter-test or compare.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--seconds", "abc"}, {"--seconds"}, {"--counter-test", "1.5"}, {"--c"},
        {"--bogus"}, {"-x"}, {"stray"}, {"--cli=1"}, {"--seconds", "99999999999"}, {"--"}, {"--="}, {"--seconds="}, {"--se", "5"}, {"--serial"},
        {"--compare", "a"}, {"--co", "1"}}) {
    const auto p = parse_options(args);
    EXPECT_FALSE(p.error.empty()) << args[0];
    EXPECT_FALSE(p.help);
  }
  EXPECT_NE(parse_options({"--seconds", "abc"}).error.find("abc"), std::string::npos);
  EXPECT_EQ(parse_options({"--compare", "a"}).error, "选项 --compare 需要 2 个值");
  EXPECT_NE(usage().find("--counter-test"), std::string::npos);
}

}  // namespace
}  // namespace corvane
