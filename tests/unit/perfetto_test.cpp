// Perfetto capture on the phone and the host's trace files, against a stand-in for adb that
// logs every call and answers by rules; frame extraction against a stand-in trace processor
// and against the real stand-in over written traces.
#include "core/perfetto.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "../../tools/trace_processor/trace_writer.h"
#include "base/log.h"
#include "base/process.h"
#include "fake_clock.h"
#include "fake_tool.h"
#include "result_fixture.h"
#include "scratch.h"

using namespace corvane;
namespace w = tp::write;

namespace {

using corvane::testing::read_file;
using corvane::testing::write_file;

// Each line of `text` as one answer of a list: the n-th call answers the n-th line.
Record line_answers(const std::string& text) {
  // An empty text gives an empty array. The line ends that lines() takes off are put back, so each
  // answer looks like real command output.
  Record out = Record::array();
  for (const auto line : lines(text)) out.push_back(std::string(line) + "\n");
  return out;
}

class PerfettoTest : public ::testing::Test {
 protected:
  // What the stand-in adb does, handed over by answer() (which starts its counts afresh).
  struct Phone {
    std::string start_out;                // what the detached start prints
    int start_rc = 0;
    std::optional<int> push_rc;           // a push that fails
    std::string sizes;                    // successive `stat` readings, a line each
    std::string pull_sizes = "0\n";       // bytes of successive pulls, a line each
    std::string pull_rcs = "0\n";         // their exit statuses, a line each
    bool pull_slow = false;               // the pull writes in five parts over half a second
    std::optional<int> break_after;       // the tool breaks after that many `stat` calls
  };

  void SetUp() override {
    for (const auto& d : {root / "home", root / "tmp"}) fs::create_directories(d);
    // The rules must be in place before Adb is built on the tool. The log is cleared afterwards,
    // so calls made while setting up do not count in a test.
    answer();
    adb = std::make_unique<Adb>(adb_tool.path_text());
    perfetto = std::make_unique<Perfetto>(*adb);
    adb_tool.clear_calls();
  }

  // Builds the whole rule list anew from `phone`. A changed field has no effect until this runs,
  // and since the counts restart, the next stat or pull gets the first line of its list again.
  void answer() const {
    // The pushed file is copied to pushed_cfg, because the host's own copy is gone by the time a
    // test wants to read the config.
    Record push{{"args", {"push"}}, {"copy", {{"arg", 1}, {"to", "pushed_cfg"}}}, {"out", "1 file pushed.\n"}};
    if (phone.push_rc) push = Record{{"args", {"push"}}, {"err", "adb: error: failed to copy\n"}, {"code", *phone.push_rc}};
    Record codes = Record::array(), errs = Record::array(), bytes = Record::array();
    for (const auto rc : lines(phone.pull_rcs)) {
      codes.push_back(std::stoi(std::string(rc)));
      // The message names the untagged trace path, so tests that compare the error text pull
      // without a tag.
      errs.push_back(rc == "0" ? "" : "adb: error: failed to stat remote object '/data/misc/perfetto-traces/corvane.pftrace'\n");
    }
    for (const auto size : lines(phone.pull_sizes)) bytes.push_back(std::stoll(std::string(size)));
    // Code, error text and byte count are parallel lists: the n-th pull takes the n-th entry of
    // each. A slow pull writes five parts 0.1 s apart, which leaves time for progress calls.
    Record pull{{"args", {"pull"}}, {"code", codes}, {"err", errs}, {"out", "1 file pulled.\n"},
                {"write", {{"arg", 2}, {"bytes", bytes}, {"steps", phone.pull_slow ? 5 : 1}, {"step_s", 0.1}}}};
    Record stat{{"args", {"shell", "stat*"}}, {"out", line_answers(phone.sizes)}};
    if (phone.break_after) stat["break_after"] = *phone.break_after;
    // The stat and nohup rules stand before the bare shell rule, which covers the remaining shell
    // commands such as mkdir, rm and kill.
    adb_tool.answer(Record{push, pull, stat,
                           {{"args", {"shell", "nohup*"}}, {"out", phone.start_out}, {"code", phone.start_rc}},
                           {{"args", {"shell"}}}, {{"args", {"start-server"}}}});
  }

  std::vector<std::string> calls(const std::string& prefix = "") const {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of the line, so an empty prefix returns
    // every call.
    for (auto& l : adb_tool.call_lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Also hands over all other `phone` fields, so those must be set before this is called.
  void sizes(const std::string& lines) {
    phone.sizes = lines;
    answer();
  }

  // The order of these members matters: `root` refers into `scratch`, and the folders and the tool
  // are built from `root`. Destruction runs in reverse, so the scratch folder goes last.
  corvane::testing::ScratchDir scratch{"corvane_perfetto_"};
  const fs::path& root = scratch.path();
  corvane::testing::ScopedUserFolders folders{root / "home", root / "tmp"};
  corvane::testing::FakeTool adb_tool{root, "adb"};
  corvane::testing::ShortWaits pauses;
  Phone phone;
  // Declared before `perfetto`, which is built from it and so is destroyed first.
  std::unique_ptr<Adb> adb;
  std::unique_ptr<Perfetto> perfetto;
};

// The expected text for a 262144 KB buffer (256 MiB), a 6442450944 byte file limit (6 GiB) and
// 86400000 ms (24 hours). It is compared byte for byte, so spaces and line ends count.
const std::string kFullCfg =
    "buffers: {\n"
    "    size_kb: 262144\n"
    "    fill_policy: RING_BUFFER\n"
    "}\n"
    "data_sources: {\n"
    "    config { name: \"android.surfaceflinger.frametimeline\" }\n"
    "}\n"
    "data_sources: {\n"
    "    config {\n"
    "        name: \"linux.ftrace\"\n"
    "        ftrace_config {\n"
    "            atrace_categories: \"gfx\"\n"
    "            disable_generic_events: true\n"
    "            buffer_size_kb: 32768\n"
    "            drain_period_ms: 100\n"
    "        }\n"
    "    }\n"
    "}\n"
    "write_into_file: true\n"
    "file_write_period_ms: 200\n"
    "max_file_size_bytes: 6442450944\n"
    "duration_ms: 86400000\n"
    "flush_period_ms: 500\n";

// Without the ftrace source its place is left as an empty line, which belongs to the expected
// text.
const std::string kFrameTimelineOnlyCfg =
    "buffers: {\n"
    "    size_kb: 1024\n"
    "    fill_policy: RING_BUFFER\n"
    "}\n"
    "data_sources: {\n"
    "    config { name: \"android.surfaceflinger.frametimeline\" }\n"
    "}\n"
    "\n"
    "write_into_file: true\n"
    "file_write_period_ms: 200\n"
    "max_file_size_bytes: 1000000\n"
    "duration_ms: 10000\n"
    "flush_period_ms: 500\n";

}  // namespace

// ---- config and start -------------------------------------------------------------------

TEST(PerfettoConfig, TextIsExact) {
  EXPECT_EQ(build_cfg(262144, 6442450944LL, 86400000), kFullCfg);
  EXPECT_EQ(build_cfg(1024, 1000000, 10000, true), kFrameTimelineOnlyCfg);
  // The fifth argument replaces the ftrace buffer size, which is 32768 when left out. It is
  // separate from the main buffer size in the first argument.
  EXPECT_NE(build_cfg(262144, 1, 10000, false, 4096).find("            buffer_size_kb: 4096\n"), std::string::npos);
}

TEST_F(PerfettoTest, StartWritesTheConfigPushesItAndStartsDetached) {
  phone.start_out = "[1] 4711\n4711\n";
  answer();
  struct Case {
    double max_s;
    // The duration is cut to whole seconds and held between 10 seconds and 24 hours: 59.9 gives
    // 59000 rather than 59900, 3 and -5 give 10000, and 100000 gives 86400000.
    long long duration_ms;
  } cases[] = {{3, 10000}, {100000, 86400000}, {59.9, 59000}, {10, 10000}, {86400, 86400000}, {-5, 10000}};
  for (const auto& c : cases) {
    // Cleared for each case, so the call list checked after the loop holds only the last start.
    adb_tool.clear_calls();
    const auto pid = perfetto->start_capture(c.max_s, 262144, 6442450944LL, "2");
    EXPECT_EQ(pid, 4711);
    EXPECT_EQ(read_file(root / "pushed_cfg"), build_cfg(262144, 6442450944LL, c.duration_ms)) << c.max_s;
  }
  // The host copy had a name of its own and is gone once pushed.
  auto seen = calls();
  ASSERT_EQ(seen.size(), 4u);
  // The host file name differs from run to run, so this call is checked by its beginning and its
  // target. It is then taken out of the list so that the other three can be compared exactly.
  const std::string push = seen[1];
  EXPECT_EQ(push.rfind("push " + (root / "tmp" / "corvane_").string(), 0), 0u) << push;
  EXPECT_NE(push.find(".cfg /data/misc/perfetto-configs/corvane.cfg"), std::string::npos) << push;
  for (const auto& e : fs::directory_iterator(root / "tmp")) EXPECT_NE(e.path().extension(), ".cfg") << e.path();
  seen.erase(seen.begin() + 1);
  // The order is part of the check: the folders are made before the push, and an old trace is
  // removed before the new capture starts, so a later size reading cannot come from an earlier
  // run. "echo $!" prints the process id of the background job.
  const std::vector<std::string> expected{
      "shell mkdir -p /data/misc/perfetto-configs /data/misc/perfetto-traces",
      "shell rm -f /data/misc/perfetto-traces/corvane_2.pftrace",
      "shell nohup perfetto --txt -c /data/misc/perfetto-configs/corvane.cfg -o "
      "/data/misc/perfetto-traces/corvane_2.pftrace >/dev/null 2>&1 & echo $!",
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(PerfettoTest, StartOutputGivesTheLastNumberOrNothing) {
  struct Case {
    const char* out;
    int rc;
    // Nothing when no line is a whole number that fits. With 12 and 345 on two lines the later one
    // wins, and "12a" does not count as 12.
    std::optional<long long> pid;
  } cases[] = {
      {"[1] + Running nohup perfetto\n4711\n", 0, 4711},
      {"4711", 0, 4711},
      {"  12 \n 345  \n", 0, 345},
      {"/system/bin/sh: perfetto: not found\n", 0, std::nullopt},
      {"error: device 'x' not found", 1, std::nullopt},
      {"", 0, std::nullopt},
      {"pid 12a", 0, std::nullopt},
      {"99999999999999999999999", 0, std::nullopt},  // no whole number fits
  };
  for (const auto& c : cases) {
    phone.start_out = c.out;
    phone.start_rc = c.rc;
    answer();
    EXPECT_EQ(perfetto->start_capture(), c.pid) << c.out;
  }
}

TEST_F(PerfettoTest, FailedPushEndsTheStart) {
  phone.push_rc = 1;
  phone.start_out = "4711\n";
  answer();
  EXPECT_EQ(perfetto->start_capture(), std::nullopt);
  // With no config on the phone nothing may be started, and the trace of an earlier capture must
  // stay, so neither nohup nor rm is sent.
  EXPECT_TRUE(calls("shell nohup").empty());
  EXPECT_TRUE(calls("shell rm").empty());
}

TEST_F(PerfettoTest, TagsChooseDevicePathsAndUnknownTagsFallBack) {
  phone.start_out = "1\n";
  // One line is enough for three readings, since the last answer of a list repeats. The call also
  // hands over start_out set above.
  sizes("77\n");
  perfetto->start_capture(60, 262144, 1000, "");
  perfetto->start_capture(60, 262144, 1000, "5");
  EXPECT_EQ(perfetto->trace_size(""), 77);
  EXPECT_EQ(perfetto->trace_size("5"), 77);
  // No capture was started under this tag, so the untagged path is read and not a
  // corvane_never.pftrace.
  EXPECT_EQ(perfetto->trace_size("never"), 77);
  EXPECT_EQ(calls("shell stat"),
            (std::vector<std::string>{"shell stat -c %s /data/misc/perfetto-traces/corvane.pftrace 2>/dev/null",
                                      "shell stat -c %s /data/misc/perfetto-traces/corvane_5.pftrace 2>/dev/null",
                                      "shell stat -c %s /data/misc/perfetto-traces/corvane.pftrace 2>/dev/null"}));
  EXPECT_EQ(calls("shell rm"), (std::vector<std::string>{"shell rm -f /data/misc/perfetto-traces/corvane.pftrace",
                                                        "shell rm -f /data/misc/perfetto-traces/corvane_5.pftrace"}));
}

TEST_F(PerfettoTest, SizeReadings) {
  struct Case {
    const char* answer;
    // The reply counts only if it is a whole number once spaces are trimmed. An empty reply, an
    // error text or "12x" all read as 0.
    long long size;
  } cases[] = {{nullptr, 0}, {"12345\n", 12345}, {"  99  \n", 99}, {"stat: cannot stat\n", 0}, {"12x\n", 0}};
  for (const auto& c : cases) {
    sizes(c.answer ? c.answer : "");
    EXPECT_EQ(perfetto->trace_size(), c.size) << (c.answer ? c.answer : "missing file");
  }
}

// ---- stop ---------------------------------------------------------------------------------

TEST_F(PerfettoTest, StopSendsSigintAndWaitsForThreeEqualPositiveReadings) {
  // Readings come every half second: 15 seconds allow 30, 2.9 seconds allow 5, and 0.4 seconds
  // none, which gives 0. In the first case the zeros do not count as settled and 500 starts a run
  // that 800 breaks, so the third 800, the sixth reading, ends the wait. A zero between equal
  // sizes also breaks the run.
  struct Case {
    const char* readings;
    double max_wait;
    long long result;
    size_t reads;
  } cases[] = {
      {"0\n0\n500\n800\n800\n800\n900\n", 15, 800, 6},
      {"0\n", 15, 0, 30},
      {"0\n", 2.9, 0, 5},
      {"500\n500\n0\n500\n500\n500\n", 15, 500, 6},
      {"100\n200\n300\n400\n500\n", 2, 400, 4},  // never settles: the last reading
      {"800\n800\n800\n", 0.4, 0, 0},
  };
  for (const auto& c : cases) {
    sizes(c.readings);
    adb_tool.clear_calls();
    EXPECT_EQ(perfetto->signal_stop(4711, "", c.max_wait), c.result) << c.readings;
    EXPECT_EQ(calls("shell stat").size(), c.reads) << c.readings;
    // The signal goes out exactly once in every case, even when the wait is too short for a single
    // reading.
    EXPECT_EQ(calls("shell kill"), std::vector<std::string>{"shell kill -INT 4711"});
  }
}

// ---- pull ---------------------------------------------------------------------------------

TEST_F(PerfettoTest, PullChecksTheSizeWithItsTolerance) {
  // A pull may fall short by 1% or by a small fixed amount, whichever is larger. Of 10000000 bytes
  // 9900000 pass and 9899999 do not. Of 100000 bytes 98976 pass, 1024 short, although 1% would be
  // 1000. A size of 0 accepts whatever arrives.
  struct Case {
    long long want;
    const char* pulled;  // sizes of successive pulls
    // A short copy is pulled a second time, and the messages then say "retry". A first pull whose
    // command fails ends at once with "pull failed".
    const char* rcs;
    std::string message;
    bool ok;
  } cases[] = {
      {100000, "100900\n", "0\n", "pull ok 100900/100000", true},
      {100000, "98976\n", "0\n", "pull ok 98976/100000", true},
      {10000000, "9900000\n", "0\n", "pull ok 9900000/10000000", true},
      {10000000, "9899999\n10000000\n", "0\n0\n", "pull retry ok 10000000/10000000", true},
      {10000000, "9899999\n9899999\n", "0\n0\n", "trace 不完整（9899999/10000000 字节），请重试", false},
      {10000000, "1\n", "0\n1\n", "pull retry failed: adb: error: failed to stat remote object "
                                  "'/data/misc/perfetto-traces/corvane.pftrace'\n", false},
      {5000, "0\n", "1\n", "pull failed: adb: error: failed to stat remote object "
                           "'/data/misc/perfetto-traces/corvane.pftrace'\n", false},
      {0, "123\n", "0\n", "pull ok 123/0", true},
  };
  for (const auto& c : cases) {
    phone.pull_sizes = c.pulled;
    phone.pull_rcs = c.rcs;
    sizes(std::to_string(c.want) + "\n");
    const auto [path, message] = perfetto->pull_trace();
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(path.has_value(), c.ok) << message;
    if (path) {
      EXPECT_EQ(path->parent_path(), root / "tmp");
      const auto name = path->filename().string();
      // The prefix and the suffix take 8 characters each, so a length over 16 means there is
      // something between them.
      EXPECT_TRUE(name.rfind("corvane_", 0) == 0 && name.size() > 16 && name.substr(name.size() - 8) == ".pftrace");
      fs::remove(*path);
    }
  }
}

TEST_F(PerfettoTest, PullReportsProgressWhileTheCopyRuns) {
  phone.pull_sizes = "50000\n";
  phone.pull_slow = true;
  sizes("50000\n");
  std::vector<double> seen;
  const auto [path, message] = perfetto->pull_trace("", [&](double f) {
    seen.push_back(f);
    // An exception from the callback must neither stop the copy nor end the reports, which is why
    // at least three calls are expected below.
    if (seen.size() == 2) throw std::runtime_error("the page went away");  // ignored
  });
  EXPECT_EQ(message, "pull ok 50000/50000");
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], 0.0);
    EXPECT_LE(seen[i], 1.0);
    if (i) {
      EXPECT_GE(seen[i], seen[i - 1]);
    }
  }
  // The last report need not be 1.0: progress is sampled while the copy runs, and the last look
  // may come before its final part.
  EXPECT_GT(seen.back(), 0.0);
}

TEST_F(PerfettoTest, PullWithoutSizeMakesNoProgressCallAndWorkerWithoutResultIsInterrupted) {
  phone.pull_sizes = "5000\n";
  phone.pull_slow = true;
  sizes("0\n");
  int progress_calls = 0;
  const auto [path, message] = perfetto->pull_trace("", [&](double) { ++progress_calls; });
  EXPECT_EQ(message, "pull ok 5000/0");
  // With a size of 0 there is no total to take a fraction of, so the callback stays silent even
  // though this pull is slow enough for several reports.
  EXPECT_EQ(progress_calls, 0);

  // The tool breaks after the last size reading: the pull worker cannot start it and
  // ends without a result.
  phone.break_after = 4;
  // Hands over break_after and restarts the counts, so the four stat calls all belong to the next
  // pull. If pull_trace takes a different number of readings before it copies, the 4 has to change
  // with it.
  sizes("100\n");
  const auto [none, failed] = perfetto->pull_trace();
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(failed, "pull failed: pull interrupted");
}

// ---- host files -----------------------------------------------------------------------------

TEST_F(PerfettoTest, CleanupDeletesOnlyPulledTracesOlderThanTwoDays) {
  const fs::path tmp = root / "tmp";
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    // Age of the file in hours. The limit lies at 48, so 49 goes and 47 stays. The files with 100
    // hours stay because their names lack the "corvane_" start or the ".pftrace" end.
    int hours;
    bool kept;
  } cases[] = {
      {"corvane_1700000000.pftrace", 49, false}, {"corvane_1700000001.pftrace", 47, true},
      {"corvane.cfg", 100, true},                {"corvane_.pftrace", 60, false},
      {"other_1.pftrace", 100, true},            {"corvane_1.pftrace.gz", 100, true},
      {"corvane.log", 100, true},
  };
  for (const auto& c : cases) {
    write_file(tmp / c.name, "x");
    // Set after writing, since writing would make the file new again.
    fs::last_write_time(tmp / c.name, now - std::chrono::hours(c.hours));
  }
  // Takes no folder: it finds the scratch tmp because the fixture has redirected the user's
  // folders.
  cleanup_temp_traces();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), c.kept) << c.name;
}

namespace {

std::string gunzip(const fs::path& p) {
  std::string in = read_file(p), out;
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip header and trailer only, so a raw or
  // zlib stream would fail here.
  inflateInit2(&z, 16 + MAX_WBITS);  // a gzip stream
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int status = Z_OK;
  // Goes on while inflate reports progress and stops at the end of the stream or at an error. A
  // truncated file therefore gives a shorter text, which the callers' comparison with the original
  // catches.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    status = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what it wrote in this round.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

TEST_F(PerfettoTest, KeepingCompressesDeletesAndLeavesTheThreeNewest) {
  const fs::path dir = kept_traces_dir();
  EXPECT_EQ(dir, root / "home" / ".corvane" / "traces");
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  // Three kept earlier, the oldest first; an unrelated file stays.
  for (int i = 0; i < 3; ++i) {
    write_file(dir / ("corvane_10" + std::to_string(i) + ".pftrace.gz"), "old");
    // Ages of 10, 9 and 8 hours make corvane_100 the oldest. The times are set explicitly because
    // files written one after another could be too close to order.
    fs::last_write_time(dir / ("corvane_10" + std::to_string(i) + ".pftrace.gz"), now - std::chrono::hours(10 - i));
  }
  write_file(dir / "notes.txt", "keep me");
  // Older than every trace, so it would be the first to go if the folder were trimmed without
  // regard to names.
  fs::last_write_time(dir / "notes.txt", now - std::chrono::hours(20));

  std::string content(9 * 1024 * 1024 + 17, '\0');  // more than two chunks
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  const fs::path trace = root / "tmp" / "corvane_200.pftrace";
  write_file(trace, content);
  // Returns before the work is done, so the test has to wait for its effects on the files.
  keep_trace(trace);
  const fs::path dest = dir / "corvane_200.pftrace.gz";
  // The condition holds as long as corvane_100 still exists, so this waits for the trimming, for
  // at most 500 times 20 ms, or 10 seconds.
  for (int i = 0; i < 500 && !fs::exists(dir / "corvane_100.pftrace.gz") == false; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 500 && fs::exists(trace); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The log line is written by the same background work and is not polled for, so it gets a fixed
  // extra time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EXPECT_FALSE(fs::exists(trace));
  EXPECT_EQ(gunzip(dest), content);
  // The two bytes that open every gzip file.
  EXPECT_EQ(read_file(dest).substr(0, 2), "\x1f\x8b");
  // The new copy makes four, one more than is kept, so the oldest goes and the other two stay.
  EXPECT_FALSE(fs::exists(dir / "corvane_100.pftrace.gz"));
  EXPECT_TRUE(fs::exists(dir / "corvane_101.pftrace.gz"));
  EXPECT_TRUE(fs::exists(dir / "corvane_102.pftrace.gz"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  const std::string log_text = read_file(log_path());
  EXPECT_NE(log_text.find("trace kept: " + dest.string() + " "), std::string::npos);
  EXPECT_NE(log_text.find("MB"), std::string::npos);
}

TEST_F(PerfettoTest, AKeptCopyAppearsOnlyWhole) {
  const fs::path dir = kept_traces_dir();
  fs::create_directories(dir);
  std::string content(6 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const fs::path trace = root / "tmp" / "corvane_400.pftrace";
  write_file(trace, content);
  const fs::path dest = dir / "corvane_400.pftrace.gz";

  // Every look at the kept-trace folder while the copy is being made finds no copy, or the
  // whole one; a partly written copy would show a smaller size.
  std::atomic<bool> done{false};
  // keep_trace_now does its work before it returns, so it runs on a second thread while this one
  // watches the folder. An exception in it would leave that thread and end the whole test program.
  std::thread keeper([&] {
    keep_trace_now(trace, dest);
    done = true;
  });
  std::set<uintmax_t> seen;
  while (!done) {
    // With an error code a missing file is an ordinary answer rather than an exception, and that
    // look simply adds nothing to the set.
    std::error_code ec;
    if (const auto size = fs::file_size(dest, ec); !ec) seen.insert(size);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Joined before the copy is read, so the checks below see the finished file.
  keeper.join();
  EXPECT_EQ(gunzip(dest), content);
  // Zero sizes are allowed too, since the copy may appear only after the last look. Two sizes
  // would mean that a growing file was visible under the final name.
  EXPECT_LE(seen.size(), 1u);
  if (!seen.empty()) {
    EXPECT_EQ(*seen.begin(), fs::file_size(dest));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Also shows that no temporary file stays behind in the folder.
  EXPECT_EQ(names, std::vector<std::string>{"corvane_400.pftrace.gz"});
}

TEST_F(PerfettoTest, KeepingAMissingTraceOnlyLogs) {
  const fs::path trace = root / "tmp" / "corvane_300.pftrace";
  // The direct call passes the failure to its caller, while keep_trace below runs in the
  // background and can only report it in the log.
  EXPECT_THROW(keep_trace_now(trace, kept_traces_dir() / "x.gz"), std::exception);
  keep_trace(trace);
  std::string log_text;
  // Polls for up to 5 seconds, as the message comes from the background work.
  for (int i = 0; i < 250 && log_text.find("trace keep failed: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log_text = read_file(log_path());
  }
  EXPECT_NE(log_text.find("trace keep failed: "), std::string::npos);
  EXPECT_FALSE(fs::exists(kept_traces_dir() / "corvane_300.pftrace.gz"));
}

// ---- frame extraction -------------------------------------------------------------------------

TEST_F(PerfettoTest, ExtractionFallsThroughTheFourQueries) {
  // Answers by the kind of query: a heading line, then the case's rows for that kind.
  const corvane::testing::FakeTool tool(root, "trace_processor_shell");
  Perfetto extractor(*adb, tool.path());
  const std::string pkg = "com.example.game";
  // The stages in the order they are tried: frame timeline, buffer-release slices, then the names
  // of the busiest release slices. An empty package gives the query without a layer filter.
  const std::string q1 = frames_query(pkg), q2 = frames_query(""), q3 = release_query(pkg),
                    q3all = release_query(""), q4 = release_names_query();
  EXPECT_NE(q1.find("where layer_name like '%com.example.game%' order by ts"), std::string::npos);

  struct Case {
    std::map<std::string, std::string> answers;
    // No value and an empty string act alike: the filtered queries and the name query are skipped,
    // which leaves q2 and q3all.
    std::optional<std::string> pkg;
    // The queries expected in order. The list ends at the first stage that returns rows, even if
    // none of those rows can be read.
    std::vector<std::string> queries;
    // In the q2 case "x7" and "13,x" are dropped for a bad number and the lines without quotes or
    // comma are no rows, while "9,2" needs no more than its two fields: 5, 9 and 11 remain. Names
    // from q4 end at their first comma, so "(f:0,a:1),0" leaves "(f:0".
    TraceFrames result;
  } cases[] = {
      {{{"q1", "\"100,16,None,TX - com.example.game#1\"\n\"116,-1,None,TX - com.example.game#1\""}},
       pkg, {q1}, {"frametimeline", {100, 116}, {}}},
      {{{"q2", "\"5,1,App Deadline Missed, Buffer Stuffing,TX - other#2\"\n\"x7,1,None,\"\n\"9,2\"\n\"nocomma\"\n"
               "junk line\n  \"11,3,Unknown Jank,\"  \n\"13,x,None,\""}},
       pkg, {q1, q2}, {"frametimeline", {5, 9, 11}, {}}},
      {{{"q2", "\"abc,1,None,\""}},  // rows that all fail to read still choose the frame timeline
       pkg, {q1, q2}, {"frametimeline", {}, {}}},
      {{{"q3", "\"300,4,releaseBufferCallback - com.example.game#1\"\n\"bad,4,x\"\n\"310,5,releaseBufferCallback - com.example.game#1\""}},
       pkg, {q1, q2, q3}, {"release", {300, 310}, {}}},
      {{{"q4", "\"releaseBufferCallback - VRI[Launcher]#3(f:0,a:1),0\"\n\"releaseBufferCallback - StatusBar#1,0\""}},
       pkg, {q1, q2, q3, q4},
       {"none", {}, {"releaseBufferCallback - VRI[Launcher]#3(f:0", "releaseBufferCallback - StatusBar#1"}}},
      {{}, pkg, {q1, q2, q3, q4}, {"none", {}, {}}},
      {{{"q3all", "\"7,1,releaseBufferCallback - a\""}}, std::nullopt, {q2, q3all}, {"release", {7}, {}}},
      // Without a package there is none to name the busiest layers for.
      {{{"q4", "\"releaseBufferCallback - a,0\""}}, std::string(), {q2, q3all}, {"none", {}, {}}},
  };
  for (const auto& c : cases) {
    Record rules = Record::array();
    // From the narrowest pattern to the widest. q3 also contains releaseBufferCallback, so it must
    // come before q3all, and "*" matches any query and has to be last.
    for (const auto& [kind, pattern] : {std::pair{"q4", "*group by*"}, {"q3", "*and s.name like*"},
                                        {"q3all", "*releaseBufferCallback*"}, {"q1", "*layer_name like*"}, {"q2", "*"}}) {
      const auto it = c.answers.find(kind);
      // A kind without an answer prints the heading alone. It has no comma, so it is not taken for
      // a row and the next query is tried.
      rules.push_back({{"args", {"-Q", pattern}}, {"out", "\"l\"\n" + (it == c.answers.end() ? "" : it->second + "\n")}});
    }
    tool.answer(rules);
    tool.clear_calls();
    EXPECT_EQ(extractor.parse(root / "trace.pftrace", c.pkg), c.result) << c.queries.size();
    std::vector<std::string> queries;
    // Each call begins with -Q, so the query text is the second argument.
    for (const auto& args : tool.calls()) queries.push_back(args.at(1));
    EXPECT_EQ(queries, c.queries);
  }

  // Without the tool: nothing at all.
  EXPECT_EQ(Perfetto(*adb, root / "missing" / "trace_processor_shell").parse(root / "trace.pftrace", pkg), TraceFrames{});
}

TEST(QuotedRows, OnlyQuotedLinesWithACommaAreRows) {
  // Spaces and the carriage return around a line are trimmed. The heading, the empty quotes, the
  // lone quote and the unquoted line drop out. Only the outer quotes are removed, so the last line
  // keeps the ones in its middle.
  EXPECT_EQ(quoted_rows("\"l\"\n\"1,2,None,TX\"\r\n  \"3,4\"  \n\"\"\n\"\n\"no comma\"\nplain,text\n\"a\",\"b\"\n"),
            (std::vector<std::string>{"1,2,None,TX", "3,4", "a\",\"b"}));
}

TEST_F(PerfettoTest, ExtractionWithTheBundledTraceProcessorOverWrittenTraces) {
  const auto tool = trace_processor_path();
  // Has to stop the test here, because the path is dereferenced in the next line.
  ASSERT_TRUE(tool.has_value()) << "the build puts the stand-in into assets/";
  EXPECT_EQ(*tool, base_dir() / "assets" / ("trace_processor_shell" + std::string(EXE_SUFFIX)));
  const std::string layer = "TX - com.example.game/com.example.game.MainActivity#7";
  const fs::path trace = root / "tmp" / "corvane_1.pftrace";

  // Frame timeline for the package: its frames exactly, in time order.
  std::string t = w::framed(w::clock_snapshot({{w::kMonotonic, 1'000}, {w::kBoottime, 2'000}}));
  // Start times on the boot clock. The snapshot pairs 1000 on the monotonic clock with 2000 on the
  // boot clock, so each time moves up by 1000: the first frame, written at 1000000, is expected at
  // 1001000.
  std::vector<int64_t> expected;
  for (int i = 9; i >= 0; --i) {  // written backwards
    const int64_t ts = 1'000'000 + i * 6'944'444LL;
    t += w::framed(w::actual_surface_start(ts, w::kMonotonic, 1, {i + 1, i + 1, i + 1, 99, layer}));
    // Carries the same i + 1 as the start above, which ties the two together as one frame that
    // lasts 5 ms.
    t += w::framed(w::frame_end(ts + 5'000'000, w::kMonotonic, 1, i + 1));
  }
  for (int i = 0; i < 10; ++i) expected.push_back(1'000'000 + i * 6'944'444LL + 1'000);
  write_file(trace, t);
  EXPECT_EQ(perfetto->parse(trace, "com.example.game"), (TraceFrames{"frametimeline", expected, {}}));

  // No frame timeline: the package's buffer-release slices.
  const std::string release = "releaseBufferCallback - VRI[com.example.game/MainActivity]#1(f:0,a:1)";
  const std::string launcher = "releaseBufferCallback - VRI[Launcher]#2(f:0,a:1)";
  // Overwrites the trace, so no frame timeline is left and the first two queries find nothing.
  // "B|10|name" opens a slice and "E|10" closes it; the starts at 500 and 900 belong to the game,
  // 700 to the launcher. Two slices against one also put the game first in the list of names at
  // the end.
  write_file(trace, w::framed(w::ftrace_bundle(0, {{500, 11, "B|10|" + release},
                                                  {600, 11, "E|10"},
                                                  {700, 12, "B|10|" + launcher},
                                                  {750, 12, "E|10"},
                                                  {900, 11, "B|10|" + release},
                                                  {950, 11, "E|10"}})));
  EXPECT_EQ(perfetto->parse(trace, "com.example.game"), (TraceFrames{"release", {500, 900}, {}}));

  // Anything but the four queries is refused on standard error.
  const auto refused = run_process({tool->string(), "-Q", "select name from slice", trace.string()});
  EXPECT_NE(refused.exit_code, 0);
  // A refusal must leave standard output empty, since whatever is printed there could be read as
  // rows.
  EXPECT_TRUE(refused.out.empty());
  EXPECT_NE(refused.err.find("not supported"), std::string::npos);
  // A supported query on a trace that does not exist must also end with a failure status, so it
  // differs from a trace without matching slices.
  const auto missing = run_process({tool->string(), "-Q", release_names_query(), (root / "none.pftrace").string()});
  EXPECT_NE(missing.exit_code, 0);

  // Neither names the package: none, and the busiest release slices are remembered.
  EXPECT_EQ(perfetto->parse(trace, "com.other.app"),
            (TraceFrames{"none", {}, {"releaseBufferCallback - VRI[com.example.game/MainActivity]#1(f:0",
                                      "releaseBufferCallback - VRI[Launcher]#2(f:0"}}));
}
