// The collector script itself, run by real shells (Debian's dash, busybox sh and mksh, the
// shell of Android) over a phone's nodes laid out in a folder, and its CSV read back
// through the collector parser.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdlib.h>
#include <thread>

#include "core/collector.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "fake_nodes.h"

namespace corvane {
namespace {

using testing_support::FakeNodes;

// Runs the collector script under three real shells against folders that stand in for a phone's
// nodes, then parses the CSV it wrote and checks the rows. A test lays out the nodes, starts the
// script on a background thread, polls the CSV until enough rows are complete, and ends the script
// through files in the same folder: a stop file, another process id, or a lease left unrenewed.
// Nodes must be in place before the script starts when the first row is to be checked. Output and
// exit code are read only after the thread has been joined.
const fs::path kPayload = fs::path(CORVANE_SOURCE_DIR) / "payload" / "corvane_collect.sh";

// HOME and TMPDIR in a fresh folder for the whole run: the phones' folders go there.
class FreshTemp : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the six X characters in this buffer, so the string holds the real folder
    // name afterwards.
    std::string pattern = (fs::temp_directory_path() / "corvane_collect_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};
// The initializer registers the environment before the tests run. GoogleTest owns the object and
// deletes it, so nothing here may do so.
const auto* const kFreshTemp = ::testing::AddGlobalTestEnvironment(new FreshTemp);

// Polls every 20 ms and returns as soon as the condition holds, so the limit can be generous
// without slowing a passing test.
bool wait_for(const std::function<bool()>& done, double seconds) {
  const double end = mono_seconds() + seconds;
  while (mono_seconds() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that became true during the final sleep.
  return done();
}

// Counts complete rows by their newlines, less one for the header: a header and one row give 2 - 1
// = 1. A row still being written has no newline and is left out. An empty file gives 0 instead of
// wrapping below zero.
size_t data_lines(const FakeNodes& phone) {
  const auto text = phone.read(phone.csv());
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n > 0 ? n - 1 : 0;
}

// One collector process on a thread of its own.
class Collector {
 public:
  // The shell is split into words, so "busybox sh" becomes a program and its first argument. An
  // empty lease adds no argument. The thread owns its copy of the arguments but writes its outcome
  // into this object, which must therefore keep its address until the thread ends.
  Collector(const FakeNodes& phone, const std::string& shell, const std::string& lease_s = {}) {
    auto argv = split_ws(shell);
    std::vector<std::string> args(argv.begin(), argv.end());
    args.push_back(phone.script(kPayload).string());
    args.push_back("com.example.game");
    if (!lease_s.empty()) args.push_back(lease_s);
    // Started in the constructor's body because thread_ is declared before result_ and ended_:
    // from an initializer list it could write to them before they were constructed.
    thread_ = std::thread([this, args] {
      ProcessOptions options;
      // Bounds a collector that never stops, which would otherwise hold up the join.
      options.timeout_s = 30;
      result_ = run_process(args, options);
      // Set after result_, since a nonzero value is what marks the run as over.
      ended_ = mono_seconds();
    });
  }
  // Covers tests that leave early through a failed ASSERT: destroying a thread that is still
  // joinable would terminate the whole test program.
  ~Collector() {
    if (thread_.joinable()) thread_.join();
  }
  // Seconds from now until the collector ended.
  double join() {
    // Call it once, as a second join of the same thread throws. The end time comes from the
    // collector's thread, so a collector that had already ended gives a negative figure, which
    // passes an upper bound.
    const double from = mono_seconds();
    thread_.join();
    return ended_ - from;
  }
  // Valid only after join(), because the thread fills this in without a lock.
  const ProcessResult& result() const { return result_; }
  bool running() const { return ended_ == 0; }

 private:
  std::thread thread_;
  ProcessResult result_;
  std::atomic<double> ended_ = 0;
};

class CollectorShell : public ::testing::TestWithParam<const char*> {};

TEST_P(CollectorShell, WritesOneLineASecondAndStopsOnItsStopFile) {
  // The process id and the hash of the shell's name give each shell its own folder, without the
  // space of "busybox sh" in the path.
  FakeNodes phone(temp_dir() / (std::string("corvane_collect_test_") + std::to_string(::getpid()) + "_" +
                                std::to_string(std::hash<std::string>{}(GetParam()))));
  Collector run(phone, GetParam());
  // The nodes may change only once the first row is complete, or that row would show the new
  // values.
  ASSERT_TRUE(wait_for([&] { return data_lines(phone) >= 1; }, 5)) << phone.read(phone.csv());
  // Between the first and second sample: 300 jiffies busy, 100 idle; the current doubles.
  phone.put("proc/stat", "cpu  400 0 50 1100 10 5 5 0 0 0\n");
  phone.put("sys/class/power_supply/battery/current_now", "-1024000");
  ASSERT_TRUE(wait_for([&] { return data_lines(phone) >= 2; }, 5));
  phone.put("data/local/tmp/corvane.stop", "");
  // No more than one sampling period should pass before the stop file is seen; two seconds leave
  // slack.
  const double stop_to_exit = run.join();
  EXPECT_LT(stop_to_exit, 2.0) << "the collector did not notice its stop file";
  EXPECT_EQ(run.result().exit_code, 0) << run.result().err;
  EXPECT_EQ(run.result().err, "");

  const auto csv = phone.read(phone.csv());
  EXPECT_EQ(csv.substr(0, 2), "t,");
  const auto rows = to_record(parse_collector_csv(csv, false));
  ASSERT_GE(rows.size(), 2u) << csv;
  // The first row has no earlier sample to compare with, so its cpu is null. Power is the
  // current's magnitude in mA times mV: 512 x 4012 = 2054144, positive although the current is
  // negative.
  EXPECT_EQ(json_line(rows[0]),
            "{\"t\": 0, \"cpu\": null, \"temp\": 31.8, \"power\": 2054144.0, \"cur\": -512, \"cur_raw\": -512, "
            "\"volt\": 4012000, \"freqs\": [1200, 2000], \"gpu\": 25.0, \"charging\": false, \"br\": 120, "
            "\"mem\": 4000, \"hz\": null, \"soc\": 45.0}");
  // A lower bound only, because a loaded machine may take the second sample late.
  EXPECT_GE(rows[1]["t"].get<long long>(), 1);
  // 300 busy jiffies out of 300 + 100 make 75 %.
  EXPECT_EQ(rows[1]["cpu"], Record(75.0));
  EXPECT_EQ(rows[1]["cur"], -1024);
  EXPECT_EQ(rows[1]["power"], Record(4108288.0));
  // With the dual-cell setting true the power doubles; the current does not.
  const auto dual = to_record(parse_collector_csv(csv, true));
  EXPECT_EQ(dual[0]["power"], Record(4108288.0));
  EXPECT_EQ(dual[0]["cur"], -512);
  fs::remove_all(phone.root());
}

// GoogleTest accepts only letters, digits and underscores in these names, so "busybox sh" is cut
// to its first word.
std::string shell_name(const ::testing::TestParamInfo<const char*>& param) {
  return split_ws(param.param).front() == "busybox" ? "busybox" : std::string(param.param);
}
INSTANTIATE_TEST_SUITE_P(Shells, CollectorShell, ::testing::Values("dash", "busybox sh", "mksh"), shell_name);

// Phones differ in units, nodes and GPUs; each variant runs for one line under dash, all at once.
TEST(CollectorScript, NodeVariants) {
  // The setup runs before the collector starts and the check sees only the first row, so values
  // that need two samples cannot be checked here.
  struct Variant {
    const char* name;
    std::function<void(const FakeNodes&)> setup;
    std::function<void(const Record&)> check;
  };
  const std::vector<Variant> variants = {
      {"milliamperes and millivolts",
       [](const FakeNodes& p) {
         // The same battery state as the default nodes, without the factor of 1000: the row must
         // come out identical.
         p.put("sys/class/power_supply/battery/current_now", "-512");
         p.put("sys/class/power_supply/battery/voltage_now", "4012");
       },
       [](const Record& r) {
         EXPECT_EQ(r["cur"], -512);
         EXPECT_EQ(r["volt"], 4012000);
         EXPECT_EQ(r["power"], Record(2054144.0));
       }},
      {"Mali load percentage",
       [](const FakeNodes& p) {
         // The default phone's only GPU node. Left in place it would supply its own 25 % and hide
         // the node under test.
         p.remove("sys/class/kgsl");
         p.put("sys/kernel/gpu/gpu_busy", "37 %");
       },
       [](const Record& r) { EXPECT_EQ(r["gpu"], Record(37.0)); }},
      {"Pixel Mali utilization",
       [](const FakeNodes& p) {
         p.remove("sys/class/kgsl");
         p.put("sys/class/misc/mali0/device/utilization", "52");
       },
       [](const Record& r) { EXPECT_EQ(r["gpu"], Record(52.0)); }},
      {"Exynos gpu_busy, right-aligned with a percent sign",
       [](const FakeNodes& p) {
         p.remove("sys/class/kgsl");
         p.put("sys/kernel/gpu/gpu_busy", "  7%");
       },
       [](const Record& r) { EXPECT_EQ(r["gpu"], Record(7.0)); }},
      {"MediaTek GED loading, block and idle",
       [](const FakeNodes& p) {
         p.remove("sys/class/kgsl");
         // Only the first of the three numbers is the load.
         p.put("sys/kernel/ged/hal/gpu_utilization", "32 68 0");
       },
       [](const Record& r) { EXPECT_EQ(r["gpu"], Record(32.0)); }},
      {"a percentage out of range gives way to the next node",
       [](const FakeNodes& p) {
         p.remove("sys/class/kgsl");
         // 250 is out of range and "n/a" is no number, so the search has to pass both nodes before
         // it accepts 45.
         p.put("sys/class/misc/mali0/device/utilization", "250");
         p.put("sys/kernel/gpu/gpu_busy", "n/a");
         p.put("sys/module/ged/parameters/gpu_loading", "45");
       },
       [](const Record& r) { EXPECT_EQ(r["gpu"], Record(45.0)); }},
      {"only out-of-range percentages",
       [](const FakeNodes& p) {
         p.remove("sys/class/kgsl");
         // Just outside 0 to 100 on either side: the result is null, not a value clamped to the
         // limit.
         p.put("sys/class/misc/mali0/device/utilization", "101");
         p.put("sys/module/ged/parameters/gpu_loading", "-1");
       },
       [](const Record& r) { EXPECT_TRUE(r["gpu"].is_null()); }},
      {"no GPU node",
       [](const FakeNodes& p) { p.remove("sys/class/kgsl"); },
       [](const Record& r) {
         EXPECT_TRUE(r["gpu"].is_null());
         EXPECT_EQ(r["power"], Record(2054144.0));
         EXPECT_EQ(r["temp"], Record(31.8));
       }},
      {"battery node under another name, no thermal battery zone",
       [](const FakeNodes& p) {
         fs::rename(p.root() / "sys/class/power_supply/battery", p.root() / "sys/class/power_supply/bms");
         // This zone gave the default 31.8, so 31.2 proves that the fallback was read.
         p.remove("sys/class/thermal/thermal_zone1");
       },
       [](const Record& r) {
         EXPECT_EQ(r["cur"], -512);
         EXPECT_EQ(r["temp"], Record(31.2));  // tenths from the power supply
       }},
      {"SoC zones: the hottest of those that read, degrees or thousandths, none at 99 °C or above",
       [](const FakeNodes& p) {
         p.put("sys/class/thermal/thermal_zone2/type", "gpuss-0");
         // Plain degrees, against the default zone's 45. The 120 is dropped as too hot and the
         // skin zone's 60 is not a SoC reading, which leaves 52.
         p.put("sys/class/thermal/thermal_zone2/temp", "52");
         p.put("sys/class/thermal/thermal_zone3/type", "video");
         p.put("sys/class/thermal/thermal_zone3/temp", "120000");
         p.put("sys/class/thermal/thermal_zone4/type", "skin-therm");
         p.put("sys/class/thermal/thermal_zone4/temp", "60000");
       },
       [](const Record& r) {
         EXPECT_EQ(r["soc"], Record(52.0));
         EXPECT_EQ(r["temp"], Record(31.8));
       }},
      {"Tensor and Exynos die zones by their whole names; Tensor's soc and soc_therm are none",
       [](const FakeNodes& p) {
         // Retyping zone 0 takes the default 45 away. G3D's 55 beats BIG's 52, while the hotter
         // soc_therm (60) and BIGGER (70) would win if names were matched loosely.
         p.put("sys/class/thermal/thermal_zone0/type", "BIG");
         p.put("sys/class/thermal/thermal_zone0/temp", "52000");
         p.put("sys/class/thermal/thermal_zone2/type", "G3D");
         p.put("sys/class/thermal/thermal_zone2/temp", "55000");
         p.put("sys/class/thermal/thermal_zone3/type", "soc");
         p.put("sys/class/thermal/thermal_zone3/temp", "43");
         p.put("sys/class/thermal/thermal_zone4/type", "soc_therm");
         p.put("sys/class/thermal/thermal_zone4/temp", "60000");
         p.put("sys/class/thermal/thermal_zone5/type", "BIGGER");
         p.put("sys/class/thermal/thermal_zone5/temp", "70000");
       },
       [](const Record& r) { EXPECT_EQ(r["soc"], Record(55.0)); }},
      {"MediaTek soc_max",
       [](const FakeNodes& p) {
         p.put("sys/class/thermal/thermal_zone0/type", "soc_max");
         p.put("sys/class/thermal/thermal_zone0/temp", "61000");
       },
       [](const Record& r) { EXPECT_EQ(r["soc"], Record(61.0)); }},
      {"no SoC zone",
       [](const FakeNodes& p) { p.put("sys/class/thermal/thermal_zone0/type", "modem"); },
       [](const Record& r) { EXPECT_TRUE(r["soc"].is_null()); }},
      {"policy without a readable peak is no cluster; a silent one reads 0",
       [](const FakeNodes& p) {
         // policy7 has a current frequency but no peak and is left out. policy4 keeps its place in
         // the list with 0, so the clusters' positions do not shift.
         p.put("sys/devices/system/cpu/cpufreq/policy7/scaling_cur_freq", "2800000");
         p.remove("sys/devices/system/cpu/cpufreq/policy4/scaling_cur_freq");
       },
       [](const Record& r) { EXPECT_EQ(json_line(r["freqs"]), "[1200, 0]"); }},
      {"charging, garbage current",
       [](const FakeNodes& p) {
         p.put("sys/class/power_supply/battery/status", "Charging");
         // An unreadable current also empties the power derived from it, while the voltage stays.
         p.put("sys/class/power_supply/battery/current_now", "12a");
         p.put("proc/stat", "cpu  x y z\n");
       },
       [](const Record& r) {
         EXPECT_TRUE(r["charging"].get<bool>());
         EXPECT_TRUE(r["cur"].is_null());
         EXPECT_TRUE(r["power"].is_null());
         EXPECT_EQ(r["volt"], 4012000);
       }},
  };

  // Pointers keep each collector at a fixed address while the vector grows. Since phones is
  // declared first, it is destroyed last, after the collectors have joined.
  std::vector<std::unique_ptr<FakeNodes>> phones;
  std::vector<std::unique_ptr<Collector>> runs;
  for (size_t i = 0; i < variants.size(); ++i) {
    phones.push_back(std::make_unique<FakeNodes>(
        temp_dir() / ("corvane_collect_variant_" + std::to_string(::getpid()) + "_" + std::to_string(i))));
    variants[i].setup(*phones.back());
    runs.push_back(std::make_unique<Collector>(*phones.back(), "dash"));
  }
  // EXPECT rather than ASSERT, so one silent variant does not keep the others from being stopped
  // and checked.
  for (size_t i = 0; i < variants.size(); ++i)
    EXPECT_TRUE(wait_for([&] { return data_lines(*phones[i]) >= 1; }, 5)) << variants[i].name;
  // All stop files are written before the first join, so the collectors wind down together rather
  // than one after another.
  for (auto& p : phones) p->put("data/local/tmp/corvane.stop", "");
  for (size_t i = 0; i < variants.size(); ++i) {
    runs[i]->join();
    EXPECT_EQ(runs[i]->result().err, "") << variants[i].name;
    const auto rows = to_record(parse_collector_csv(phones[i]->read(phones[i]->csv()), false));
    ASSERT_FALSE(rows.empty()) << variants[i].name;
    SCOPED_TRACE(variants[i].name);
    variants[i].check(rows[0]);
    fs::remove_all(phones[i]->root());
  }
}

TEST(CollectorScript, EndsAtOnceOnAStopFileOrWhenANewerCollectorTookOver) {
  FakeNodes stopped(temp_dir() / ("corvane_collect_stopped_" + std::to_string(::getpid())));
  // Present before the start, so the script must look for it before its first sample and must not
  // clear it as a leftover.
  stopped.put("data/local/tmp/corvane.stop", "");
  Collector first(stopped, "dash");
  EXPECT_LT(first.join(), 2.0);
  EXPECT_EQ(data_lines(stopped), 0u);

  FakeNodes taken(temp_dir() / ("corvane_collect_taken_" + std::to_string(::getpid())));
  Collector second(taken, "dash");
  ASSERT_TRUE(wait_for([&] { return data_lines(taken) >= 1; }, 5));
  // No stop file is written here, so the foreign id is the only thing that can end the collector
  // in time.
  taken.put("data/local/tmp/corvane_collect.pid", "1");  // another collector's id
  EXPECT_LT(second.join(), 2.0);
  fs::remove_all(stopped.root());
  fs::remove_all(taken.root());
}

// The host renews its lease by changing the word after the collector's process id. While it
// does, the collector goes on; once the host has gone quiet for the lease's seconds (a phone
// pulled out, a host program that ended), the collector ends by itself.
TEST(CollectorScript, EndsWhenItsHostStopsRenewingTheLease) {
  FakeNodes phone(temp_dir() / ("corvane_collect_lease_" + std::to_string(::getpid())));
  Collector collector(phone, "dash", "3");
  ASSERT_TRUE(wait_for([&] { return data_lines(phone) >= 1; }, 5));
  // Renewals must repeat this exact id, as a different one would end the collector as a takeover.
  const std::string pid(trim(phone.read(phone.pid_file())));
  for (int renewal = 1; renewal <= 5; ++renewal) {
    phone.put("data/local/tmp/corvane_collect.pid", pid + " " + std::to_string(renewal) + "\n");
    // Half the lease, so one late renewal does not let it run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_TRUE(collector.running()) << "renewed for 7.5 s of a 3 s lease";
  const size_t lines_while_renewed = data_lines(phone);
  // One row a second for 7.5 s gives about eight; six allows for a slow machine.
  EXPECT_GE(lines_while_renewed, 6u);
  // The last renewal is already 1.5 s old, so about 1.5 s of the lease remain. The wider bounds
  // here and on the extra rows absorb delays.
  EXPECT_LT(collector.join(), 6.0);
  EXPECT_LE(data_lines(phone), lines_while_renewed + 4);
  fs::remove_all(phone.root());
}

}  // namespace
}  // namespace corvane
