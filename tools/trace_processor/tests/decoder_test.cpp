// The trace processor stand-in against real traces from phones and against written traces
// that pin down clocks, ordering, pairing and the printed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <zlib.h>

#include "query.h"
#include "trace_writer.h"

using namespace tp;
namespace w = tp::write;

namespace {

// Gives an empty string when the fixture cannot be opened, so a test can stop at its ASSERT on the
// path instead of failing on row counts.
std::string real_path(const char* name) {
  const std::string path = std::string(TP_FIXTURES) + "/real/" + name;
  return std::ifstream(path, std::ios::binary) ? path : std::string();
}

// The query texts are spelled out here again instead of shared with query.cpp, so an edit on one
// side alone makes recognise() refuse them.
const char* kQ2 =
    "select ts || ',' || dur || ',' || coalesce(jank_type,'') || ',' || coalesce(layer_name,'') as l from "
    "actual_frame_timeline_slice order by ts";
// The package goes in unchecked, which lets the refusal test build texts with quotes, blanks or no
// name at all.
std::string q1(const std::string& pkg) {
  return "select ts || ',' || dur || ',' || coalesce(jank_type,'') || ',' || coalesce(layer_name,'') as l from "
         "actual_frame_timeline_slice where layer_name like '%" + pkg + "%' order by ts";
}
std::string q3(const std::string& pkg) {
  std::string s =
      "select s.ts || ',' || s.dur || ',' || replace(s.name, ',', ';') as l from slice s where s.name like "
      "'releaseBufferCallback - %' ";
  // An empty package leaves the clause out and gives the query for every release slice. q1("")
  // differs: it keeps the clause as '%%', which is refused.
  if (!pkg.empty()) s += "and s.name like '%" + pkg + "%' ";
  return s + "order by s.ts";
}
const char* kQ4 =
    "select s.name || ',0' as l from slice s where s.name like 'releaseBufferCallback - %' group by s.name "
    "order by count(*) desc limit 6";

// The stream stands at its end after writing; the rewind also provides the repositioning C
// requires between writing and reading one stream.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Output lines of one query; the first is the header.
std::vector<std::string> run(const std::string& sql, const std::string& trace_bytes, std::string* err_text = nullptr) {
  auto q = recognise(sql);
  // The ASSERT macros need a function returning void, so this one uses EXPECT.
  EXPECT_TRUE(q.has_value()) << sql;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  answer_bytes(*q, reinterpret_cast<const uint8_t*>(trace_bytes.data()), trace_bytes.size(), out, err);
  std::vector<std::string> lines;
  // getline drops the line ends and adds no empty line after the last one, so a result of size 1
  // is a header without rows.
  std::istringstream in(read_all(out));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (err_text) *err_text = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return lines;
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The second, empty iterator is the end-of-stream mark. A file that did not open gives an empty
  // string.
  return {std::istreambuf_iterator<char>(f), {}};
}

// Times are in nanoseconds. dur is -1 for a frame without an end, and layer is empty for a display
// frame.
struct Row {
  int64_t ts, dur;
  std::string jank, layer;
};

// Splits a frame row: ts, dur, the jank text (which may hold ", "), and the layer after the
// last comma.
Row frame_row(const std::string& quoted) {
  EXPECT_GE(quoted.size(), 2u);
  EXPECT_EQ(quoted.front(), '"');
  EXPECT_EQ(quoted.back(), '"');
  const std::string s = quoted.substr(1, quoted.size() - 2);
  // The first two commas and the last one delimit the fields, so commas inside the jank text
  // survive but a layer must hold none. For "1000000470,10,,TX" b and c are neighbours and the
  // jank text has length 0.
  const auto a = s.find(','), b = s.find(',', a + 1), c = s.rfind(',');
  return {std::stoll(s.substr(0, a)), std::stoll(s.substr(a + 1, b - a - 1)), s.substr(b + 1, c - b - 1),
          s.substr(c + 1)};
}

std::vector<Row> frame_rows(const std::vector<std::string>& lines) {
  std::vector<Row> rows;
  // Starts at 1 to pass over the header, so the row count is one less than the line count.
  for (size_t i = 1; i < lines.size(); ++i) rows.push_back(frame_row(lines[i]));
  return rows;
}

}  // namespace

// ---- real traces ------------------------------------------------------------------------

TEST(RealTraces, PixelTraceGivesEveryFrameTimelineRowByLayerAndJank) {
  const auto path = real_path("sidky-nowinandroid__trace.perfetto-trace");
  ASSERT_FALSE(path.empty());
  const auto lines = run(kQ2, file_bytes(path));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "\"l\"");
  const auto rows = frame_rows(lines);
  // 801 display frames and 1068 surface frames. An ASSERT, because the checks below read the first
  // row.
  ASSERT_EQ(rows.size(), 801u + 1068u);

  std::map<std::string, int> surface_jank, display_jank, layers;
  int open_rows = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) {
      // Equal times are allowed, as several frames can start at the same moment.
      EXPECT_LE(rows[i - 1].ts, rows[i].ts) << "row " << i;
    }
    (rows[i].layer.empty() ? display_jank : surface_jank)[rows[i].jank]++;
    if (!rows[i].layer.empty()) layers[rows[i].layer]++;
    if (rows[i].dur == -1) {
      ++open_rows;
    } else {
      // A closed frame must last at least 1 ns; a zero would point to a start paired with the
      // wrong end.
      EXPECT_GT(rows[i].dur, 0);
    }
  }
  EXPECT_EQ(open_rows, 1);  // the last start of the file has no end
  // Comparing whole maps also rules out any jank text not listed. The surface counts add up to
  // 1004 + 47 + 12 + 5 = 1068.
  EXPECT_EQ(display_jank, (std::map<std::string, int>{{"None", 801}}));
  EXPECT_EQ(surface_jank, (std::map<std::string, int>{{"None", 1004},
                                                     {"Buffer Stuffing", 47},
                                                     {"App Deadline Missed", 12},
                                                     {"App Deadline Missed, Buffer Stuffing", 5}}));
  // A layer that is absent reads as 0 through operator[], so the check fails with a plain count.
  EXPECT_EQ(layers["TX - com.google.samples.apps.nowinandroid.demo/com.google.samples.apps.nowinandroid.MainActivity#50010"], 739);
  EXPECT_EQ(layers["TX - com.android.settings/com.android.settings.applications.InstalledAppDetails#49984"], 67);
  EXPECT_EQ(layers["TX - Splash Screen com.google.samples.apps.nowinandroid.demo#50003"], 33);
  // BOOTTIME frame timeline: timestamps as written, around 578,088 s of uptime.
  EXPECT_EQ(rows.front().ts, 578088458109725);

  // The package's query keeps exactly the rows whose layer names the package.
  const auto pkg_rows = frame_rows(run(q1("com.google.samples.apps.nowinandroid"), file_bytes(path)));
  // Counted with a plain substring search, independent of sql_like. The two agree here because the
  // package has no '_' and its letter case is the same in the layers.
  size_t expected = 0;
  for (const auto& r : rows) expected += r.layer.find("com.google.samples.apps.nowinandroid") != std::string::npos;
  EXPECT_EQ(pkg_rows.size(), expected);
  // The main activity and splash screen rows are the minimum, since other layers may name the
  // package too.
  EXPECT_GE(pkg_rows.size(), 739u + 33u);
  // Rows are sorted by start time, so the frame begun last is at the back.
  EXPECT_EQ(pkg_rows.back().dur, -1);  // the unfinished frame is the app's
}

TEST(RealTraces, EmulatorTraceOnMonotonicClockIsMovedToTheTraceClock) {
  const auto path = real_path("ms-perftools__perfetto_android12_cpuschedstack.pftrace");
  ASSERT_FALSE(path.empty());
  const auto lines = run(kQ2, file_bytes(path));
  const auto rows = frame_rows(lines);
  // 90 display frames, the sum of the jank counts below, and 87 surface frames.
  ASSERT_EQ(rows.size(), 90u + 87u);
  std::map<std::string, int> display_jank;
  int open_rows = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) {
      EXPECT_LE(rows[i - 1].ts, rows[i].ts);
    }
    if (rows[i].layer.empty()) display_jank[rows[i].jank]++;
    // The comparison adds 1 for each unfinished frame and 0 otherwise.
    open_rows += rows[i].dur == -1;
  }
  EXPECT_EQ(open_rows, 1);
  EXPECT_EQ(display_jank, (std::map<std::string, int>{{"Prediction Error", 72},
                                                     {"None", 8},
                                                     {"SurfaceFlinger CPU Deadline Missed", 7},
                                                     {"SurfaceFlinger Stuffing", 2},
                                                     {"Display HAL", 1}}));
  // The first display frame starts at 1768311994900 on CLOCK_MONOTONIC; the file's first
  // clock snapshot has BOOTTIME 159700 ns behind MONOTONIC.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "\"1768311835200,6372500,Prediction Error,\""), lines.end());
  // frame_rows has already dropped the header, so 59 counts rows, while the slice check below
  // counts lines and expects the header alone.
  EXPECT_EQ(frame_rows(run(q1("NavigationBar0"), file_bytes(path))).size(), 59u);
  // No atrace categories were recorded: no release slices at all.
  EXPECT_EQ(run(q3(""), file_bytes(path)).size(), 1u);
}

// ---- written traces -----------------------------------------------------------------------

namespace {

// Holds the package twice yet must give one row per frame; kOther lacks it and must vanish under
// the package filter.
const std::string kLayer = "TX - com.example.game/com.example.game.MainActivity#12";
const std::string kOther = "TX - NavigationBar0#74";

w::SurfaceFrame surface(int64_t cookie, const std::string& layer, uint32_t jank = w::kJankNone) {
  // The first three members take the same number, so a test names a frame by its cookie alone.
  w::SurfaceFrame f{cookie, cookie, cookie, 4321, layer};
  f.jank = jank;
  return f;
}

}  // namespace

// Frames are written on MONOTONIC and expected on BOOTTIME, each shifted by the offset of the
// snapshot that applies to it. Durations are checked as well, so a start and its end must be moved
// alike.
TEST(WrittenTraces, MonotonicFramesUseTheNearestEarlierSnapshotAndSortByTime) {
  // BOOTTIME runs 5 s ahead of MONOTONIC until the second snapshot, then 7 s (the phone slept).
  std::string t;
  // Offset 6 s - 1 s = 5 s, so the start at 3 s prints as 8000000000.
  t += w::framed(w::clock_snapshot({{w::kMonotonic, 1'000'000'000}, {w::kBoottime, 6'000'000'000}}));
  // Written out of time order, as SurfaceFlinger does.
  t += w::framed(w::actual_surface_start(3'000'000'000, w::kMonotonic, 5, surface(2, kLayer, w::kAppDeadline | w::kBufferStuffing)));
  // Cookie 2 ties this end to the start above: 3.02 s - 3 s gives a duration of 20000000.
  t += w::framed(w::frame_end(3'020'000'000, w::kMonotonic, 5, 2));
  // Earlier than the frame before it in the file, yet it must print ahead of it, at 2 s + 5 s = 7
  // s.
  t += w::framed(w::actual_surface_start(2'000'000'000, w::kMonotonic, 5, surface(1, kLayer)));
  t += w::framed(w::frame_end(2'010'000'000, w::kMonotonic, 5, 1));
  // Before the first snapshot: the first snapshot's offset.
  t += w::framed(w::actual_surface_start(500'000'000, w::kMonotonic, 5, surface(3, kLayer)));
  // The start at 0.5 s prints as 5.5 s, and 516 ms - 500 ms gives 16000000.
  t += w::framed(w::frame_end(516'000'000, w::kMonotonic, 5, 3));
  // Offset 11 s - 4 s = 7 s. It must not reach back to the frames above, which keep 5 s.
  t += w::framed(w::clock_snapshot({{w::kMonotonic, 4'000'000'000}, {w::kBoottime, 11'000'000'000}}));
  // 4.5 s + 7 s = 11.5 s, the first row to use the second offset.
  t += w::framed(w::actual_surface_start(4'500'000'000, w::kMonotonic, 5, surface(4, kLayer)));
  t += w::framed(w::frame_end(4'508'000'000, w::kMonotonic, 5, 4));
  // Another layer, and a frame that never ends.
  t += w::framed(w::actual_surface_start(4'600'000'000, w::kMonotonic, 5, surface(5, kOther)));
  // Printed at 4.7 s + 7 s = 11.7 s with duration -1, as no end with cookie 6 follows.
  t += w::framed(w::actual_surface_start(4'700'000'000, w::kMonotonic, 5, surface(6, kLayer)));

  const auto lines = run(q1("com.example.game"), t);
  const std::vector<std::string> expected{
      "\"l\"",
      "\"5500000000,16000000,None," + kLayer + "\"",
      "\"7000000000,10000000,None," + kLayer + "\"",
      "\"8000000000,20000000,App Deadline Missed, Buffer Stuffing," + kLayer + "\"",
      "\"11500000000,8000000,None," + kLayer + "\"",
      "\"11700000000,-1,None," + kLayer + "\"",
  };
  // Comparing the whole list pins the header, the order and the absence of the NavigationBar0 row
  // at once.
  EXPECT_EQ(lines, expected);
  // The header and six frames, cookies 1 to 6.
  EXPECT_EQ(run(kQ2, t).size(), 7u);  // every layer
}

// Pins which start an end belongs to, which clock applies when a packet names none, and how jank
// bits become text.
TEST(WrittenTraces, PairingDefaultsAndJankTexts) {
  std::string t;
  // The sequence's default clock is MONOTONIC; BOOTTIME is 1 s ahead.
  w::Msg defaults;
  // The defaults belong to sequence 9, the same number bare() writes, so its packets take their
  // clock from here.
  defaults.varint(10, 9).msg(59, w::Msg().varint(58, w::kMonotonic)).varint(13, 1);
  t += w::framed(defaults);
  // MONOTONIC 0 is BOOTTIME 1 s, so a start written at 100 prints as 1000000100.
  t += w::framed(w::clock_snapshot({{w::kMonotonic, 0}, {w::kBoottime, 1'000'000'000}}));
  // Builds a packet by hand with a time and a sequence but no clock. The field number picks the
  // event: 2 a display start, 3 an expected start, 4 a surface start, 5 an end.
  auto bare = [](int64_t ts, uint32_t field, const w::Msg& ev) {
    w::Msg p;
    p.sint(8, ts).varint(10, 9).msg(76, w::Msg().msg(field, ev));
    return w::framed(p);
  };
  // A cookie reused while open: the first start stays open, the end closes the second.
  t += bare(100, 4, w::Msg().sint(1, 7).bytes(5, kLayer).varint(9, w::kSfCpu | w::kSfScheduling));
  // A jank value of 0 that is present prints "Unspecified", while the start at 470 has no such
  // field and prints nothing.
  t += bare(200, 4, w::Msg().sint(1, 7).bytes(5, kLayer).varint(9, 0));
  // Closes the start at 200, giving a duration of 100; the one at 100 keeps -1.
  t += bare(300, 5, w::Msg().sint(1, 7));
  // An end for a frame never started, and a display frame (no layer).
  t += bare(350, 5, w::Msg().sint(1, 99));
  // Without a layer the row still ends in its last comma, so the number of columns stays the same.
  t += bare(400, 2, w::Msg().sint(1, 8).varint(7, w::kPredictionError | w::kDisplayHal));
  t += bare(450, 5, w::Msg().sint(1, 8));
  // An expected start shares nothing with the actual table.
  t += bare(460, 3, w::Msg().sint(1, 10).bytes(5, kLayer));
  // A surface start without a jank field.
  t += bare(470, 4, w::Msg().sint(1, 11).bytes(5, kLayer));
  t += bare(480, 5, w::Msg().sint(1, 11));

  // The end with cookie 99 and the expected start with cookie 10 leave no row. Jank texts follow a
  // fixed order of their own: kSfCpu is written first above but prints second.
  const std::vector<std::string> expected{
      "\"l\"",
      "\"1000000100,-1,SurfaceFlinger Scheduling, SurfaceFlinger CPU Deadline Missed," + kLayer + "\"",
      "\"1000000200,100,Unspecified," + kLayer + "\"",
      "\"1000000400,50,Prediction Error, Display HAL,\"",
      "\"1000000470,10,," + kLayer + "\"",
  };
  EXPECT_EQ(run(kQ2, t), expected);
}

// Covers letter case, both wildcards, an empty text and a prefix pattern that must match from the
// first byte.
TEST(WrittenTraces, PackagePatternFollowsSqlLike) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"TX - com.example.game/x#1", "%com.example.game%", true},
      {"TX - COM.EXAMPLE.GAME/x#1", "%com.example.game%", true},  // ASCII letters ignore case
      {"TX - comXexample.game#1", "%com.example.game%", false},   // '.' is an ordinary character
      {"TX - com.example_game#1", "%com.example_game%", true},
      {"TX - com.exampleXgame#1", "%com.example_game%", true},     // '_' stands for any one character
      {"TX - com.example#1", "%com.example.game%", false},
      {"", "%a%", false},
      {"abc", "%%", true},
      {"abc", "%", true},
      {"releaseBufferCallback - VRI[A]#1(f:0,a:1)", "releaseBufferCallback - %", true},
      {"xreleaseBufferCallback - VRI", "releaseBufferCallback - %", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "%a%a%a%a%a%c%", false},
  };
  // The last case has many a's and no c, so it can only fail after retrying; it guards against
  // matching time that explodes with the number of '%'. The streamed pair tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(sql_like(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

// Begins and ends carry only a thread, so they must be ordered by time over all cpus before they
// are paired as a stack per thread.
TEST(WrittenTraces, ReleaseSlicesMatchEndsPerThreadAcrossCpus) {
  const std::string app = "releaseBufferCallback - VRI[MainActivity]#3(f:0,a:1)";
  const std::string other = "releaseBufferCallback - VRI[NavigationBar0]#7(f:0,a:2)";
  std::string t;
  // cpu1's bundle is written first though its events are later; thread 501 moves between
  // cpus, so its begin (cpu0) comes after its end (cpu1) in the file.
  t += w::framed(w::ftrace_bundle(1, {{2000, 501, "E|500"}, {2100, 502, "B|500|" + other}, {2300, 502, "E|500"}}));
  // dequeueBuffer is not a release slice, but it still has to take the end at 1200. Otherwise the
  // first slice would close there with duration 200 instead of 1000.
  t += w::framed(w::ftrace_bundle(0, {{1000, 501, "B|500|" + app},
                                      {1100, 501, "B|500|dequeueBuffer"},
                                      {1200, 501, "E|500"},
                                      {1500, 503, "E|500"},  // an end without a begin
                                      {2500, 501, "B|500|" + app},
                                      {2600, 504, "B|500|" + app}}));
  // A second bundle of cpu 0: the end at 2700 closes the begin at 2600 from the bundle before.
  t += w::framed(w::ftrace_bundle(0, {{2700, 504, "E|500"}, {2800, 504, "B|500|" + other}, {2900, 504, "E|500"}}));

  // The row queries print ';' for each comma in a name, so the expected text differs from the name
  // written.
  const std::string app_semi = "releaseBufferCallback - VRI[MainActivity]#3(f:0;a:1)";
  const std::string other_semi = "releaseBufferCallback - VRI[NavigationBar0]#7(f:0;a:2)";
  // The begin at 1000 on cpu 0 meets its end at 2000 on cpu 1. The begin at 2500 has no end and
  // prints -1.
  EXPECT_EQ(run(q3("MainActivity"), t),
            (std::vector<std::string>{"\"l\"", "\"1000,1000," + app_semi + "\"", "\"2500,-1," + app_semi + "\"",
                                      "\"2600,100," + app_semi + "\""}));
  // Three slices of the app and two of NavigationBar0; the end of thread 503 without a begin adds
  // none.
  EXPECT_EQ(run(q3(""), t).size(), 1u + 5u);
  EXPECT_EQ(run(q3("com.absent.pkg"), t).size(), 1u);
  // Three against two slices sets the order. The commas stay, as this query has no replace().
  EXPECT_EQ(run(kQ4, t), (std::vector<std::string>{"\"l\"", "\"" + app + ",0\"", "\"" + other + ",0\""}));
}

// Eight names compete for six places, and a and c tie at 3, so both the cut and the tie rule show.
TEST(WrittenTraces, BusiestNamesAreSixByCountThenName) {
  std::vector<w::Print> ev;
  int64_t ts = 1000;
  // The map is walked by letter, so events are written in name order and the order by count must
  // come from the query. d and g, with one slice each, fall past the sixth place.
  const std::map<std::string, int> counts{{"a", 3}, {"b", 5}, {"c", 3}, {"d", 1}, {"e", 2}, {"f", 4}, {"g", 1}, {"h", 6}};
  for (const auto& [name, n] : counts)
    for (int i = 0; i < n; ++i) {
      // Each slice closes before the next opens on the one thread, so none nest and the counts are
      // exact.
      ev.push_back({ts++, 42, "B|42|releaseBufferCallback - " + name});
      ev.push_back({ts++, 42, "E|42"});
    }
  const auto lines = run(kQ4, w::framed(w::ftrace_bundle(0, ev)));
  std::vector<std::string> names;
  for (size_t i = 1; i < lines.size(); ++i) names.push_back(lines[i]);
  EXPECT_EQ(names, (std::vector<std::string>{"\"releaseBufferCallback - h,0\"", "\"releaseBufferCallback - b,0\"",
                                             "\"releaseBufferCallback - f,0\"", "\"releaseBufferCallback - a,0\"",
                                             "\"releaseBufferCallback - c,0\"", "\"releaseBufferCallback - e,0\""}));
}

// The same two packets are read once from a compressed field inside a trace and once from a file
// compressed as a whole.
TEST(WrittenTraces, CompressedAndGzippedTracesReadTheSame) {
  std::string inner;
  inner += w::framed(w::actual_surface_start(100, w::kBoottime, 1, surface(1, kLayer)));
  inner += w::framed(w::frame_end(120, w::kBoottime, 1, 1));
  // Deflate the packets into one compressed_packets field.
  auto deflated = [](const std::string& s, int wbits) {
    z_stream z{};
    // 15 selects the largest window with a zlib header; adding 16 makes zlib write a gzip header
    // instead.
    deflateInit2(&z, 3, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so a single deflate call with Z_FINISH can complete the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(s.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts off the unused room, as trailing zero bytes would become part of the payload.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const std::string compressed = w::framed(w::Msg().bytes(50, deflated(inner, 15)));
  // Written on BOOTTIME without a clock snapshot, so the time prints unchanged.
  const std::vector<std::string> expected{"\"l\"", "\"100,20,None," + kLayer + "\""};
  EXPECT_EQ(run(kQ2, compressed), expected);

  // A whole file in gzip, as the kept copies are.
  const std::string path = testing::TempDir() + "tp_gz_trace.pftrace.gz";
  { std::ofstream(path, std::ios::binary) << deflated(inner, 15 + 16); }
  // The temporary stream above has closed by now, so the file is complete before it is opened for
  // reading.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Goes through answer() and a path, unlike run(), so opening and unpacking the file are covered
  // too.
  EXPECT_EQ(answer(*recognise(kQ2), path, out, err), 0);
  // Compares the raw output, which also pins the line end after the last row.
  EXPECT_EQ(read_all(out), "\"l\"\n\"100,20,None," + kLayer + "\"\n");
  std::fclose(out);
  std::fclose(err);
  std::remove(path.c_str());
}

// Accepted texts must give the right kind; any other text must give nothing rather than a near
// match.
TEST(Queries, OnlyTheKnownQueriesAreAnswered) {
  EXPECT_EQ(recognise(q1("com.example.game"))->kind, Query::Kind::frames_of_package);
  EXPECT_EQ(recognise(q1("com.example.game"))->package, "com.example.game");
  EXPECT_EQ(recognise(kQ2)->kind, Query::Kind::frames_all);
  EXPECT_EQ(recognise(q3("com.example.game"))->kind, Query::Kind::release_of_package);
  EXPECT_EQ(recognise(q3(""))->kind, Query::Kind::release_all);
  // The newline is trimmed first, which brings the semicolon to the end where it can be removed.
  EXPECT_EQ(recognise(std::string(kQ4) + ";\n")->kind, Query::Kind::release_names);
  // The packages fail on a quote, on being empty, on a blank and on '%'. The added limit no longer
  // equals the expected tail, and the last text differs from the known head in letter case and
  // columns.
  const std::string refused[] = {
      "select 1",
      "",
      q1("com.x' or 1=1 --"),
      q1(""),
      q1("com example"),
      q3("a%b"),
      std::string(kQ2) + " limit 1",
      "SELECT ts || ',' || dur as l from actual_frame_timeline_slice order by ts",
  };
  for (const auto& sql : refused) EXPECT_FALSE(recognise(sql).has_value()) << sql;
}
