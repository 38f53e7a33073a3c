/*
 * Checks the CSV report of a run from the single cell up to the file on disk. csv_cell is tested
 * for quoting and for the apostrophe before formula-like text, csv_text and frames_csv_text for
 * whole texts built from small records or stored results, and export_csv for its reply and the
 * file it leaves. lines_of strips the byte-order mark and splits a text, and cells splits one line
 * further. The csv_text tests address lines by position: device block at 0 and 1, summary at 3 and
 * 4, per-second heading at 6 and seconds from 7 on, so a line added higher up shifts the indices
 * below it.
 */
#include "app/results/csv_export.h"
#include "core/scenes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "result_fixture.h"
#include "scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using testing::read_file;
using testing::result_fixture;

// std::tm counts years from 1900 and months from 0. A tm_isdst of -1 leaves it to mktime to find
// out whether daylight saving time holds on that day.
std::time_t local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900; tm.tm_mon = mo - 1; tm.tm_mday = d;
  tm.tm_hour = h; tm.tm_min = mi; tm.tm_sec = s; tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The order here does not matter: the device line follows its own heading, where Ram Size comes
// fifth and CPU Type, filled from platform, comes eleventh.
const Record META{{"model", "PJD110"}, {"brand", "OnePlus"}, {"device", "OP5929L1"}, {"os", "14"},
                  {"arch", "arm64-v8a"}, {"platform", "SM8650"}, {"hardware", "qcom"},
                  {"ram", "15.04G"}, {"resolution", "1440x3168"}, {"gpu", "Adreno (TM) 750"},
                  {"cores", "8"}};

// The file's lines without the byte-order mark; every line must end in CR LF.
std::vector<std::string> lines_of(const std::string& text) {
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  std::vector<std::string> out;
  size_t pos = 3;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "line without CR LF at the end of the file";
    // EXPECT_NE does not end the function, so the loop has to stop here: npos + 2 wraps round to 1
    // and the scan would start over without end.
    if (end == std::string::npos) break;
    // A bare LF inside a line fails here, so a text whose quoted cell holds a line break cannot go
    // through this helper.
    EXPECT_EQ(text.substr(pos, end - pos).find('\n'), std::string::npos);
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// The cells of a line (no quoted cells expected).
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = line.find(',', pos);
    // Without a further comma, npos - pos exceeds what is left and substr cuts it to the end of
    // the line. A trailing comma thus yields one last empty cell, which the column counts below
    // rely on.
    out.push_back(line.substr(pos, comma - pos));
    if (comma == std::string::npos) return out;
    pos = comma + 1;
  }
}

// Builds one series point or metric row. The extra fields are written after t, so a "t" among them
// would replace the first argument.
Record row(double t, Record extra = Record::object()) {
  Record r{{"t", t}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

TEST(CsvCell, Forms) {
  struct Case { Record v; const char* want; };
  // The number's own type decides its form: the integer 13 stays "13" and the double 13.0 keeps
  // its decimal. Null and empty text both give an empty cell. A comma, quote, LF or CR brings
  // quotes round the cell, with inner quotes doubled.
  for (const auto& c : {Case{"text", "text"}, Case{13, "13"}, Case{13.0, "13.0"}, Case{16.67, "16.67"},
                        Case{-812.5, "-812.5"}, Case{nullptr, ""}, Case{"", ""}, Case{"a,b", "\"a,b\""},
                        Case{"say \"hi\"", "\"say \"\"hi\"\"\""}, Case{"two\nlines", "\"two\nlines\""},
                        Case{"cr\r", "\"cr\r\""}, Case{"超大核", "超大核"}, Case{"it's", "it's"}})
    EXPECT_EQ(csv_cell(c.v), c.want) << json_line(c.v);
}

// Text that a spreadsheet would run gets an apostrophe in front; numbers stay numbers.
TEST(CsvCell, TextThatLooksLikeAFormulaStaysText) {
  struct Case { Record v; const char* want; };
  // Only the first character matters, so "a=b" and "SM-A145F" pass unchanged. The apostrophe is
  // put in before quoting and ends up inside the quotes, as in "'=1,2". The text "-" gets one
  // while the number -5 does not, so the type is looked at and not just the printed form.
  for (const auto& c : {Case{"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
                        Case{"+1-555", "'+1-555"}, Case{"-cmd", "'-cmd"}, Case{"@SUM(A1)", "'@SUM(A1)"},
                        Case{"\tx", "'\tx"}, Case{"\rx", "\"'\rx\""}, Case{"=1,2", "\"'=1,2\""},
                        Case{"a=b", "a=b"}, Case{"SM-A145F", "SM-A145F"}, Case{"'quoted", "'quoted"},
                        Case{-5, "-5"}, Case{-812.5, "-812.5"}, Case{"-", "'-"}})
    EXPECT_EQ(csv_cell(c.v), c.want) << json_line(c.v);
}

// The apostrophe must reach the fields that come from the phone, here model, brand and layer, and
// not just cells tested on their own.
TEST(CsvText, PhoneTextsThatLookLikeFormulasReachTheFileAsText) {
  Record meta = META;
  meta["model"] = "=HYPERLINK(\"http://evil\",\"x\")";
  meta["brand"] = "@brand";
  const Record result{{"stats", {{"span_s", 0.0}}}, {"series", Record::array()}, {"metrics", Record::array()},
                      {"layer", "+layer#0"}, {"start_time", "2025-01-14_09:30:00"}};
  const std::string text = csv_text(result, meta, 0);
  // The layer is the last cell of the device line, hence the CR LF straight after it.
  for (const char* cell : {"\"'=HYPERLINK(\"\"http://evil\"\",\"\"x\"\")\",'@brand,", ",'+layer#0\r\n"})
    EXPECT_NE(text.find(cell), std::string::npos) << cell << "\n" << text;
}

// A span of 0 with no points or rows still gives one second, so the smallest text has two lines
// for each of the first two blocks, a blank line after both, the per-second heading and a single
// row.
TEST(CsvText, SmallestResultHasEightLines) {
  const Record result{{"stats", {{"span_s", 0.0}}}, {"series", Record::array()},
                      {"metrics", Record::array()}, {"start_time", "2025-01-14_09:30:00"}};
  const auto lines = lines_of(csv_text(result, META, 0));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "PhoneName,Brand,Device Type,OS,Ram Size,Root,Refresh Rate,Resolution,Volume,"
                      "CPU CoreNum,CPU Type,CPU Arch,Hardware,GPU Type,Choose Layer");
  EXPECT_EQ(lines[1], "PJD110,OnePlus,OP5929L1,14,15.04G,false,,1440x3168,,8,SM8650,arm64-v8a,qcom,"
                      "Adreno (TM) 750,");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Avg FPS,流畅度,低帧率,标准差,中值,抖动率,Avg Power[W],Avg FramePower[W],Max Temp[°C],"
                      "Jank,BigJank,Stutter[%],Jank/10min,BigJank/10min");
  // Smoothness, low-frame share, jitter and power per frame fall back to 0 when absent, while the
  // other figures stay empty.
  EXPECT_EQ(lines[4], ",0,0,,,0,,0,,,,,,");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Num,Time,Label,FPS,FrameSpace,CPUCluster0[MHz],current[mA],voltage[mV],power[W]");
  // The first row is second 1, so its time is the start time plus one second. With no scenes
  // recorded the label is label1.
  EXPECT_EQ(lines[7], "1,2025-01-14_09:30:01,label1,,,,,,");
}

TEST(CsvText, FullRunOfTheSteadyFixture) {
  const Record result = result_fixture("steady_120hz.json");
  const auto lines = lines_of(csv_text(result, META, 0));
  ASSERT_EQ(lines.size(), 7u + 59u);  // seconds 1 to 59: the point and row at second 0 are not written
  EXPECT_EQ(lines[1], "PJD110,OnePlus,OP5929L1,14,15.04G,false,120.0,1440x3168,,8,SM8650,arm64-v8a,qcom,"
                      "Adreno (TM) 750,SurfaceView[com.example.racer/com.example.racer.GameActivity](BLAST)#1523");
  // Mean power of the 60 rows in watts, and divided by the average frame rate.
  double sum = 0, max_temp = 0;
  // The loop takes in the row of second 0 too: it counts in the mean and the maximum although it
  // gets no line of its own.
  for (const auto& r : result["metrics"]) {
    sum += r["power"].get<double>();
    max_temp = std::max(max_temp, r["temp"].get<double>());
  }
  // Power is held in µW, hence the 1e6. The mean is rounded to two decimals first, and the power
  // per frame below is worked out from that rounded figure, so swapping the two steps could change
  // the last digit.
  const double watts = round_to(sum / 60 / 1e6, 2);
  EXPECT_EQ(lines[4], "119.95,100.0,0.0,0.42,120.0,1.2," + num_text(watts) + "," +
                          num_text(round_to(watts / 119.95, 2)) + "," + num_text(round_to(max_temp, 1)) +
                          ",0,0,0.0,0.0,0.0");
  // The result names its first three clusters; the others are headed by their index, counted from
  // 0.
  EXPECT_EQ(lines[6], "Num,Time,Label,FPS,FrameSpace,CPU小核[MHz],CPU大核[MHz],CPU超大核[MHz],"
                      "CPUCluster3[MHz],CPUCluster4[MHz],CPUCluster5[MHz],CPUCluster6[MHz],"
                      "CPUCluster7[MHz],current[mA],voltage[mV],power[W]");
  const Record& r13 = result["metrics"][13];
  // Rows start at second 1, so second 13 stands twelve lines after the first one. Its 118.0 frames
  // per second give a frame space of 1000 / 118 = 8.47 ms.
  EXPECT_EQ(lines[7 + 12], "13,2025-01-14_09:29:18,label1,118.0,8.47," +
                               [&] {
                                 // Each frequency brings its own trailing comma, so the current
                                 // can follow directly.
                                 std::string s;
                                 for (const auto& f : r13["freqs"]) s += std::to_string(f.get<int>()) + ",";
                                 return s;
                               }() +
                               "1236.3,4012,4.96");  // the row's 1236335 µA, 4012 mV, 4960176.0 µW
}

TEST(CsvText, SummaryOfQuickModeAndErrorForm) {
  struct Case { const char* name; const char* summary_start; const char* refresh; };
  // Both results lack the optional statistics and show the fallbacks. Without a refresh rate that
  // cell, the seventh of the device line, stays empty.
  for (const auto& c : {Case{"quick_mode.json", "59.45,0,0,,,0,", "60.0"},
                        Case{"error_form.json", ",0,0,,,0,", ""}}) {
    const auto lines = lines_of(csv_text(result_fixture(c.name), META, 0));
    EXPECT_THAT(lines[4], StartsWith(c.summary_start)) << c.name;
    EXPECT_EQ(cells(lines[1])[6], c.refresh) << c.name;
  }
}

// Time lost between latency dumps is warned beneath the summary; a run without lost time
// keeps the three blocks as they are.
TEST(CsvText, LostTimeWarnedBeneathTheSummary) {
  Record result = result_fixture("steady_120hz.json");
  const auto plain = lines_of(csv_text(result, META, 0));
  result["stats"]["gap_s"] = 12.5;
  const auto warned = lines_of(csv_text(result, META, 0));
  // This has to be an ASSERT: the three-iterator std::equal below does not check where the second
  // range ends.
  ASSERT_EQ(warned.size(), plain.size() + 1);
  EXPECT_EQ(warned[4], plain[4]);
  EXPECT_EQ(warned[5], "⚠ 有 12.5 秒帧数据未采到（latency 读取间断），统计偏低");
  EXPECT_EQ(warned[6], "");
  // The warning takes index 5, so everything from the old blank line onwards must reappear one
  // place further down.
  EXPECT_TRUE(std::equal(plain.begin() + 5, plain.end(), warned.begin() + 6));
}

// Per-second block: which seconds get which FPS and metric cells.
TEST(CsvText, PerSecondRows) {
  struct Case {
    const char* what;
    Record series;
    Record metrics;
    double span;
    std::vector<std::string> want;  // "FPS|FrameSpace|freq|cur" per second from 1
  };
  // One frequency per row keeps a single cluster column, which gives the nine cells that the loop
  // below expects.
  auto m = [](double t, int freq, Record cur) { return row(t, {{"freqs", {freq}}, {"cur", cur}, {"volt", 4000}, {"power", 1.5}}); };
  // Times are rounded to whole seconds with halves going to even: 2.5 becomes 2 and 3.5 becomes 4.
  // A metric row fills up to five seconds after its own, so the one at 2 reaches 7 and leaves 8
  // and 9 empty, whereas frame rates are not carried. On a shared second the list order decides,
  // not the time: 0.6 stands after 1.2 and wins. The span is cut down, so 12.9 gives twelve rows.
  const std::vector<Case> cases = {
      {"carry forward up to five seconds",
       Record::array(),
       {m(1, 100, 1), m(2, 200, 2), m(10, 1000, 10)},
       0,
       {"||100|1", "||200|2", "||200|2", "||200|2", "||200|2", "||200|2", "||200|2", "|||", "|||",
        "||1000|10"}},
      {"halves go to the even second",
       {{{"t", 2.5}, {"fps", 60.0}}, {{"t", 3.5}, {"fps", 30.0}}},
       Record::array(),
       0,
       {"|||", "60.0|16.67||", "|||", "30.0|33.33||"}},
      {"zero fps has no frame space, absent fps no cells",
       {{{"t", 1.0}, {"fps", 0.0}}, {{"t", 2.0}, {"fps", nullptr}}, {{"t", 3.0}, {"fps", 119.996}}},
       Record::array(),
       0,
       {"0.0|||", "|||", "120.0|8.33||"}},
      {"a later point or row on the same second wins",
       {{{"t", 1.0}, {"fps", 50.0}}, {{"t", 1.4}, {"fps", 40.0}}},
       {m(1.2, 100, 1), m(0.6, 300, 3)},
       0,
       {"40.0|25.0|300|3"}},
      {"second 0 is written nowhere and never carried",
       {{{"t", 0.4}, {"fps", 50.0}}},
       {m(0.0, 100, 1)},
       3,
       {"|||", "|||", "|||"}},
      {"span decides the length when it is the largest",
       Record::array(),
       Record::array(),
       12.9,
       {"|||", "|||", "|||", "|||", "|||", "|||", "|||", "|||", "|||", "|||", "|||", "|||"}},
      {"a metric second beyond the span decides the length",
       Record::array(),
       {m(4.2, 5, -3.5)},
       1.5,
       {"|||", "|||", "|||", "||5|-3.5"}},
  };
  for (const auto& c : cases) {
    // Starting two seconds before midnight makes the second row cross into the next day, so the
    // date is checked as well as the time.
    const Record result{{"stats", {{"span_s", c.span}}}, {"series", c.series}, {"metrics", c.metrics},
                        {"start_time", "2025-01-14_23:59:58"}};
    const auto lines = lines_of(csv_text(result, META, 0));
    ASSERT_EQ(lines.size(), 7 + c.want.size()) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto cs = cells(lines[7 + i]);
      // An ASSERT, since the lines below index up to cell 6. A case without metrics still has nine
      // cells because one cluster column is kept.
      ASSERT_EQ(cs.size(), 9u) << c.what;
      EXPECT_EQ(cs[0], std::to_string(i + 1)) << c.what;
      EXPECT_EQ(cs[2], "label1");
      EXPECT_EQ(cs[3] + "|" + cs[4] + "|" + cs[5] + "|" + cs[6], c.want[i]) << c.what << " second " << i + 1;
    }
    EXPECT_EQ(cells(lines[7])[1], "2025-01-14_23:59:59") << c.what;
    EXPECT_EQ(cells(lines[8 < lines.size() ? 8 : 7])[1], lines.size() > 8 ? "2025-01-15_00:00:00" : "2025-01-14_23:59:59");
  }
}

TEST(CsvText, SummaryFigures) {
  struct Case { const char* what; Record stats; Record metrics; const char* want; };
  // Power of zero or null is left out of the mean: of four rows only the one of 2 W counts, and
  // 2.0 / 50 gives 0.04 per frame. A temperature of zero does count and beats -3.0. 36.25 is
  // rounded to the even 36.2, not 36.3. An average frame rate of 0 must not be divided by and
  // gives a frame power of 0.
  const std::vector<Case> cases = {
      {"power averaged in watts and per frame",
       {{"avg_fps", 50.0}},
       {row(1, {{"power", 4000000.0}}), row(2, {{"power", 6000000.0}})},
       "50.0,0,0,,,0,5.0,0.1,,,,,,"},
      {"absent and zero power are left out",
       {{"avg_fps", 50.0}},
       {row(1, {{"power", 0.0}}), row(2, {{"power", nullptr}}), row(3), row(4, {{"power", 2000000.0}})},
       "50.0,0,0,,,0,2.0,0.04,,,,,,"},
      {"no power at all",
       {{"avg_fps", 50.0}},
       {row(1, {{"power", 0.0}}), row(2)},
       "50.0,0,0,,,0,,0,,,,,,"},
      {"no frame rate gives zero frame power",
       {{"avg_fps", 0}},
       {row(1, {{"power", 3000000.0}})},
       "0,0,0,,,0,3.0,0,,,,,,"},
      {"highest temperature rounded, zero counts",
       Record::object(),
       {row(1, {{"temp", -3.0}}), row(2, {{"temp", 0.0}}), row(3, {{"temp", nullptr}})},
       ",0,0,,,0,,0,0.0,,,,,"},
      {"highest temperature ties to even",
       Record::object(),
       {row(1, {{"temp", 36.25}}), row(2, {{"temp", 35}})},
       ",0,0,,,0,,0,36.2,,,,,"},
      {"full statistics",
       {{"avg_fps", 59.87}, {"median_fps", 60.0}, {"low_fps_pct", 0.5}, {"jitter_pct", 3.1},
        {"smooth_pct", 99.5}, {"stdev_ms", 1.02}},
       Record::array(),
       "59.87,99.5,0.5,1.02,60.0,3.1,,0,,,,,,"},
      {"jank by the app's own pace after the existing figures",
       {{"avg_fps", 59.87}, {"app_jank", 3}, {"app_big_jank", 1}, {"stutter_pct", 0.4},
        {"app_jank_per_10min", 6.1}, {"app_big_jank_per_10min", 2.0}},
       Record::array(),
       "59.87,0,0,,,0,,0,,3,1,0.4,6.1,2.0"},
  };
  for (const auto& c : cases) {
    const Record result{{"stats", c.stats}, {"metrics", c.metrics}};
    const auto lines = lines_of(csv_text(result, META, 0));
    EXPECT_EQ(lines[4], c.want) << c.what;
  }
}

// The per-second current, voltage and power cells are in mA, mV and W whatever units the rows
// hold; the rows themselves are not changed.
TEST(CsvText, ElectricCellsInTheirHeadersUnits) {
  struct Case { const char* what; Record metrics; std::vector<std::string> want; };  // "cur|volt|power"
  auto m = [](double t, Record cur, Record volt, Record power) {
    return row(t, {{"cur", cur}, {"volt", volt}, {"power", power}});
  };
  // The unit is judged from the values themselves, and current and voltage apart: the first case
  // mixes mA with µV. Converted currents and voltages get one decimal, as in 3951234 µV to 3951.2,
  // while values already in mA or mV are written as they stand. Power is always divided by 1e6 and
  // rounded to three decimals, so 8427.2 µW becomes 0.008.
  const std::vector<Case> cases = {
      {"collector rows: mA and µV",
       {m(1, 379, 3951234, 1497517.7), m(2, -412, 3950000, 1627400.0)},
       {"379|3951.2|1.498", "-412|3950.0|1.627"}},
      {"a phone reporting µA and µV",
       {m(1, -379081, 3951234, 1497868.3), m(2, 15000, 4400000, 66000.0)},
       {"-379.1|3951.2|1.498", "15.0|4400.0|0.066"}},  // one µA run: the small current is µA too
      {"a phone reporting mA and mV",
       {m(1, 379, 3951, 1497429.0), m(2, -2100.5, 4012.0, 8427.2)},
       {"379|3951|1.497", "-2100.5|4012.0|0.008"}},
      {"absent values stay empty", {m(1, nullptr, nullptr, nullptr)}, {"||"}},
  };
  for (const auto& c : cases) {
    const Record result{{"stats", Record::object()}, {"metrics", c.metrics}};
    const auto lines = lines_of(csv_text(result, META, 0));
    ASSERT_EQ(lines.size(), 7 + c.want.size()) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // The rows hold no frequencies, so one empty cluster column stands at index 5 and the
      // electric cells follow at 6 to 8.
      const auto cs = cells(lines[7 + i]);
      EXPECT_EQ(cs[6] + "|" + cs[7] + "|" + cs[8], c.want[i]) << c.what << " second " << i + 1;
    }
  }
}

TEST(CsvText, QuotesOnlyWhereNeededAndNamesClusterColumns) {
  // Three frequencies meet two names, so the third column falls back to its index. The text is
  // searched directly because cells() would split at the commas inside quotes.
  Record result{{"stats", Record::object()},
                {"layer", "Surface,\"main\""},
                {"cluster_names", {"小核", "big,core"}},
                {"metrics", {row(1, {{"freqs", {1, 2, 3}}})}}};
  Record meta = META;
  meta["gpu"] = "Mali-G710 \"MC10\"";
  const std::string text = csv_text(result, meta, 0);
  EXPECT_NE(text.find(",\"Mali-G710 \"\"MC10\"\"\",\"Surface,\"\"main\"\"\"\r\n"), std::string::npos);
  // The name is first put into its heading and the whole cell is quoted after that, so CPU and
  // [MHz] stand inside the quotes.
  EXPECT_NE(text.find("FrameSpace,CPU小核[MHz],\"CPUbig,core[MHz]\",CPUCluster2[MHz],current[mA]"),
            std::string::npos);
  EXPECT_NE(text.find(",label1,,,1,2,3,,,\r\n"), std::string::npos);
}

// Each second carries the scene in force at its middle; names typed by the tester reach the
// file as text, never as a formula.
TEST(CsvText, SecondsCarryTheirScenesName) {
  Record result{{"stats", Record{{"span_s", 6.0}}},
                {"scenes", Record::array({scene_record({"=HYPERLINK(\"x\")", 0, 2.4}), scene_record({"战斗,2", 2.4, 6})})}};
  const auto lines = lines_of(csv_text(result, META, 0));
  ASSERT_EQ(lines.size(), 7u + 6u);
  std::vector<std::string> labels;
  // Cuts off number and time at the second comma and keeps the rest of the line, because a label
  // may hold a comma itself.
  for (size_t i = 7; i < lines.size(); ++i) labels.push_back(lines[i].substr(lines[i].find(',', lines[i].find(',') + 1) + 1));
  const std::string formula = "\"'=HYPERLINK(\"\"x\"\")\",", battle = "\"战斗,2\",";
  for (size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // The scene changes at 2.4. Second 1 has its middle at 1.5 and belongs to the first scene;
    // second 2 has it at 2.5 and already belongs to the second.
    EXPECT_TRUE(labels[i].starts_with(i + 1 < 2 ? formula : battle)) << labels[i];
  }
}

// One row per interval the statistics count: its time, length, jank kind and scene.
TEST(FramesCsv, OneRowPerIntervalWithItsJankAndScene) {
  // 16.67 ms frames, then a 150 ms hitch (a big app jank), then 16.67 ms again; an event
  // written twice at 50 ms counts once.
  const double ms[] = {0, 16.67, 33.33, 50, 50.5, 66.67, 216.67, 233.33, 250};
  Timestamps frames;
  // Timestamps are whole nanoseconds on a large base. The times written count from the first
  // frame, so the base does not show up in the text. llround keeps a product just below a whole
  // number from losing a nanosecond.
  for (const double m : ms) frames.push_back(1'000'000'000'000 + std::llround(m * 1e6));
  const FrameTimeline timeline(RunFrames{{frames}, 60, {}});
  const std::string text =
      frames_csv_text(timeline, scene_spans({{0.1, "=SUM(A1)"}}, 0.25));
  const auto lines = lines_of(text);
  // Nine times less the doubled one leave eight frames, and so seven intervals below the heading.
  ASSERT_EQ(lines.size(), 1u + 7u) << text;
  EXPECT_EQ(lines[0], "Time[s],Interval[ms],Jank,Label");
  EXPECT_EQ(lines[1], "0.016670,16.670,,label1");
  // The hitch runs from 66.67 to 216.67 ms. It begins before the scene that starts at 0.1 s and
  // still carries its name, so an interval is not labelled by its start.
  EXPECT_EQ(lines[5], "0.216670,150.000,严重卡顿,'=SUM(A1)");
  EXPECT_EQ(lines[7], "0.250000,16.670,,'=SUM(A1)");
  // Without frames only the heading is left.
  EXPECT_EQ(lines_of(frames_csv_text(FrameTimeline(RunFrames{}), {})).size(), 1u);
}

TEST(CsvText, StartTimeFallsBackToNow) {
  const std::time_t now = local(2025, 3, 1, 8, 0, 0);
  // A start time is used only in the form with an underscore between date and time and with a
  // possible month. The null entry stands for a result without the field, as the line that fills
  // it in skips null.
  for (const Record& start : {Record(nullptr), Record(""), Record("2025-01-14 09:30:00"), Record("yesterday"),
                             Record("2025-13-14_09:30:00")}) {
    Record result{{"stats", Record::object()}};
    if (!start.is_null()) result["start_time"] = start;
    const auto lines = lines_of(csv_text(result, META, now));
    // The first row is one second after the time handed in as now, which local() built in the
    // machine's own time zone, so the expected text holds in any zone.
    EXPECT_EQ(cells(lines[7])[1], "2025-03-01_08:00:01") << json_line(start);
  }
}

// Gives each test its own scratch folder and uses it as the user's folders, so that a default
// export lands there. The members depend on their order: root_ refers to the path inside scratch_,
// and folders_ is built from root_. They are destroyed in reverse, folders_ before the scratch
// folder.
class CsvFile : public ::testing::Test {
 protected:
  testing::ScratchDir scratch_{"corvane_csv_test_"};
  const fs::path& root_ = scratch_.path();
  testing::ScopedUserFolders folders_{root_, root_};
};

TEST_F(CsvFile, WritesTheGivenPathAndAnswersIt) {
  int asked = 0;
  // The phone's details are handed over as a function, so the counter can show how often the
  // export asks for them.
  const auto meta = [&] { ++asked; return META; };
  const std::string path = (root_ / "out.csv").string();
  EXPECT_EQ(export_csv(result_fixture("no_metrics.json"), meta, path), (Record{{"ok", true}, {"path", path}}));
  EXPECT_EQ(asked, 1);
  const std::string text = read_file(path);
  EXPECT_EQ(text, csv_text(result_fixture("no_metrics.json"), META, 0));
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(CsvFile, NoResultAsksNothingAndWritesNothing) {
  int asked = 0;
  const auto meta = [&] { ++asked; return META; };
  // A null result is answered before the details are asked for and before the file is opened, so a
  // failed export leaves no empty file behind.
  EXPECT_EQ(export_csv(nullptr, meta, (root_ / "x.csv").string()),
            (Record{{"ok", false}, {"error", "没有结果"}}));
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(fs::exists(root_ / "x.csv"));
}

TEST_F(CsvFile, MissingFolderGivesWriteFailure) {
  const Record reply = export_csv(result_fixture("no_metrics.json"), [] { return META; },
                                  (root_ / "nowhere" / "x.csv").string());
  EXPECT_EQ(reply["ok"], false);
  EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("写入失败："));
  // The message must go on after the prefix, so the reason for the failure is given as well.
  EXPECT_GT(reply["error"].get<std::string>().size(), std::string("写入失败：").size());
  // The export does not create missing folders on the given path.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(CsvFile, DefaultNameGoesToTheDesktopOrTheHome) {
  // The order matters: the first pass needs the Desktop folder to be missing, and the second
  // creates it.
  for (const bool desktop : {false, true}) {
    if (desktop) fs::create_directories(root_ / "Desktop");
    // An empty path asks for the default folder and a name made from date and time.
    const Record reply = export_csv(result_fixture("quick_mode.json"), [] { return META; }, "");
    ASSERT_EQ(reply["ok"], true);
    const fs::path written = reply["path"].get<std::string>();
    EXPECT_EQ(written.parent_path(), desktop ? root_ / "Desktop" : root_);
    const std::string name = written.filename().string();
    // std::regex: GoogleTest's own expressions on Windows know no classes nor counts.
    EXPECT_TRUE(std::regex_match(name, std::regex("FPSReport_[0-9]{8}_[0-9]{6}\\.csv"))) << name;
    EXPECT_TRUE(fs::exists(written));
  }
}

}  // namespace
}  // namespace corvane
