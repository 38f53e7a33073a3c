// Device reads, the metrics snapshot and the on-phone collector against the simulated phone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "core/collector.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/device_info.h"
#include "core/metrics.h"

namespace corvane {
namespace {

// A fresh simulated phone of one scenario, with HOME and TMPDIR in a fresh folder.
class SimPhone {
 public:
  explicit SimPhone(const std::string& scenario) {
    static const fs::path base = fs::temp_directory_path();  // before any test moved TMPDIR
    std::string pattern = (base / "corvane_metrics_sim_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ::setenv("PHONE_SIM_SCENARIO",
             (fs::path(CORVANE_SOURCE_DIR) / "tools/phone_sim/scenarios" / (scenario + ".json")).c_str(), 1);
    ::setenv("PHONE_SIM_STATE", (dir_ / "state").c_str(), 1);
    adb_ = std::make_unique<Adb>((fs::path(CORVANE_BUILD_DIR) / "phone_sim/adb").string());
  }
  ~SimPhone() {
    adb_->shell("touch /data/local/tmp/corvane.stop");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Adb& adb() { return *adb_; }

 private:
  fs::path dir_;
  std::unique_ptr<Adb> adb_;
};

double num(const Record& r) { return r.get<double>(); }

TEST(MetricsOnPhone, PhoneWithoutGpuBusyNodeKeepsItsOtherReadings) {
  SimPhone phone("pixel7_a13_no_gpu_node");
  // The original five-section script fails on this phone: its last command has nothing to read.
  EXPECT_FALSE(phone.adb().shell("cat /sys/class/kgsl/kgsl-3d0/gpubusy").ok());

  Metrics metrics(phone.adb());
  const auto first = to_record(metrics.snapshot());
  const auto& power = first["power"];
  // No current line in this phone's battery dump: the batteryproperties fallback gives it in mA.
  ASSERT_TRUE(power["current_ma"].is_number_float()) << json_line(first);
  EXPECT_LT(num(power["current_ma"]), -100.0);
  EXPECT_GT(num(power["current_ma"]), -1000.0);
  ASSERT_TRUE(power["voltage_mv"].is_number_integer());
  EXPECT_NEAR(num(power["voltage_mv"]), 3950, 120);
  EXPECT_EQ(num(power["power_mw"]),
            round_to(std::fabs(num(power["current_ma"])) * num(power["voltage_mv"]) / 1000.0, 1));
  EXPECT_EQ(power["battery_pct"].get<long long>() / 10, 4);  // level 48, draining
  EXPECT_EQ(power["charging"], false);
  EXPECT_EQ(power["cells"], 1);
  EXPECT_EQ(power["dual"], false);

  EXPECT_GT(first["temps"].size(), 10u);
  ASSERT_TRUE(first["battery_temp_c"].is_number());
  EXPECT_NEAR(num(first["battery_temp_c"]), 31.0, 5.0);
  EXPECT_FALSE(first["max_temp_c"].is_null());
  EXPECT_EQ(first["cpu"]["cores"], 9);
  EXPECT_EQ(first["cpu"]["freqs_mhz"].size(), 9u);
  EXPECT_TRUE(first["cpu"]["load_pct"].is_null());  // first snapshot of the object
  EXPECT_TRUE(first["gpu"]["util_pct"].is_null());

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto second = to_record(metrics.snapshot());
  ASSERT_TRUE(second["cpu"]["load_pct"].is_number()) << json_line(second["cpu"]);
  EXPECT_GE(num(second["cpu"]["load_pct"]), 0.0);
  EXPECT_LE(num(second["cpu"]["load_pct"]), 100.0);
}

TEST(MetricsOnPhone, TwoBatteryNodesDoubleThePowerUnlessTheSettingSaysNo) {
  SimPhone phone("oneplus_a14_dual_cell");
  EXPECT_EQ(battery_nodes(phone.adb()), 2);
  Metrics metrics(phone.adb());
  auto check = [](const Record& snap, bool doubled) {
    const auto& p = snap["power"];
    ASSERT_FALSE(p["current_ma"].is_null()) << json_line(p);
    ASSERT_FALSE(p["voltage_mv"].is_null()) << json_line(p);
    const double single = std::fabs(num(p["current_ma"])) * num(p["voltage_mv"]) / 1000.0;
    EXPECT_EQ(num(p["power_mw"]), round_to(doubled ? 2 * single : single, 1));
    EXPECT_EQ(p["cells"], 2);
    EXPECT_EQ(p["dual"], doubled);
  };
  check(to_record(metrics.snapshot()), true);
  metrics.set_dual(false);
  check(to_record(metrics.snapshot()), false);
  EXPECT_FALSE(to_record(metrics.snapshot())["gpu"]["util_pct"].is_null());  // a Qualcomm phone has the node
}

TEST(MetricsOnPhone, UnreachablePhoneGivesAnEmptySnapshot) {
  SimPhone phone("pixel8_a15_120hz");
  phone.adb().set_serial("NOT-ATTACHED");
  Metrics metrics(phone.adb());
  const auto snap = to_record(metrics.snapshot());
  EXPECT_TRUE(snap["power"]["current_ma"].is_null());
  EXPECT_TRUE(snap["power"]["power_mw"].is_null());
  EXPECT_EQ(snap["power"]["charging"], false);
  EXPECT_EQ(snap["power"]["cells"], 1);
  EXPECT_TRUE(snap["temps"].empty());
  EXPECT_TRUE(snap["max_temp_c"].is_null());
  EXPECT_EQ(snap["cpu"]["cores"], 0);
  EXPECT_TRUE(snap["cpu"]["freqs_mhz"].empty());
  EXPECT_TRUE(cluster_peaks(phone.adb()).empty());
  EXPECT_EQ(battery_nodes(phone.adb()), 1);
  const auto meta = device_meta(phone.adb());
  EXPECT_EQ(meta["model"], "");
  EXPECT_EQ(meta["ram"], "");
  EXPECT_EQ(meta["cores"], "0");
}

TEST(DeviceInfoOnPhone, ClustersAndDescription) {
  SimPhone phone("pixel7_a13_no_gpu_node");
  const auto peaks = cluster_peaks(phone.adb());
  ASSERT_EQ(peaks.size(), 3u);
  EXPECT_LT(peaks[0], peaks[1]);
  EXPECT_LT(peaks[1], peaks[2]);
  EXPECT_EQ(cluster_names(phone.adb()), (std::vector<std::string>{"小核", "大核", "超大核"}));

  const auto meta = device_meta(phone.adb());
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "brand", "device", "os", "arch", "platform", "hardware", "ram",
                                            "resolution", "gpu", "cores"}));
  EXPECT_EQ(meta["model"], "Pixel 7");
  EXPECT_EQ(meta["device"], "panther");
  EXPECT_EQ(meta["os"], "13");
  EXPECT_EQ(meta["platform"], "Tensor G2");
  EXPECT_EQ(meta["hardware"], "panther");
  EXPECT_EQ(meta["resolution"], "1080x2400");
  EXPECT_EQ(meta["gpu"], "Mali-G710");
  EXPECT_EQ(meta["cores"], "9");
  EXPECT_EQ(meta["ram"].get<std::string>().back(), 'G');
}

// The collector on the phone, started as the engine starts it (the phone's sh) or by another
// shell, stopped and read back through the collector's stop path.
struct CollectorCase {
  const char* scenario;
  const char* shell;  // empty: collector_start; otherwise the shell that runs the pushed script
  bool dual_setting;
};

class CollectorOnPhone : public ::testing::TestWithParam<CollectorCase> {};

TEST_P(CollectorOnPhone, RowsFollowThePhone) {
  const auto c = GetParam();
  SimPhone phone(c.scenario);
  const auto peaks = cluster_peaks(phone.adb());
  const bool dual_cells = battery_nodes(phone.adb()) >= 2;
  if (std::string(c.shell).empty()) {
    ASSERT_TRUE(collector_start(phone.adb(), "com.example.game"));
  } else {
    const auto payload = fs::path(CORVANE_SOURCE_DIR) / "payload" / COLLECTOR_SCRIPT;
    ASSERT_TRUE(phone.adb().run({"push", payload.string(), COLLECTOR_REMOTE}).ok());
    phone.adb().shell(std::string("nohup ") + c.shell + " " + COLLECTOR_REMOTE +
                      " com.example.game >/dev/null 2>&1 & echo $!");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  const auto rows = to_record(collector_stop(phone.adb(), [&] { return c.dual_setting; }));
  ASSERT_GE(rows.size(), 3u);

  size_t loads = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(json_line(r));
    if (i > 0) {
      EXPECT_GE(r["t"].get<long long>() - rows[i - 1]["t"].get<long long>(), 1);
      EXPECT_LE(r["t"].get<long long>() - rows[i - 1]["t"].get<long long>(), 2);
      // Absent only when the phone's CPU times did not move between two samples (the
      // simulated phone refreshes them every half second, later on a loaded machine).
      if (r["cpu"].is_number()) {
        ++loads;
        EXPECT_GE(num(r["cpu"]), 0.0);
        EXPECT_LE(num(r["cpu"]), 100.0);
      }
    } else {
      EXPECT_EQ(r["t"], 0);
      EXPECT_TRUE(r["cpu"].is_null());
    }
    // Current in mA (the phone counts microamperes), discharging, around the scenario's draw.
    ASSERT_TRUE(r["cur"].is_number_integer());
    EXPECT_LT(r["cur"].get<long long>(), -100);
    EXPECT_GT(r["cur"].get<long long>(), -1000);
    EXPECT_EQ(r["cur"], r["cur_raw"]);
    // Voltage in microvolts, so that the stored power is in microwatts.
    ASSERT_TRUE(r["volt"].is_number_integer());
    EXPECT_NEAR(num(r["volt"]), 3950000, 150000);
    const double single = std::fabs(num(r["cur"])) * num(r["volt"]) / 1000.0;
    EXPECT_EQ(num(r["power"]), round_to(c.dual_setting ? 2 * single : single, 1))
        << "doubled only by the setting, whatever the cell count (" << dual_cells << ")";
    ASSERT_TRUE(r["temp"].is_number());
    EXPECT_NEAR(num(r["temp"]), 31.0, 6.0);
    // One frequency per cluster, in the cluster order, never above the cluster's peak.
    ASSERT_EQ(r["freqs"].size(), peaks.size());
    for (size_t k = 0; k < peaks.size(); ++k) {
      EXPECT_GT(r["freqs"][k].get<long long>(), 0);
      EXPECT_LE(r["freqs"][k].get<long long>(), peaks[k] / 1000);
    }
    EXPECT_EQ(r["charging"], false);
    ASSERT_TRUE(r["mem"].is_number_integer());
    EXPECT_GT(r["mem"].get<long long>(), 1000);
    EXPECT_TRUE(r["hz"].is_null());
  }
  EXPECT_GE(loads, 1u);
  // A GPU load in every row exactly when the phone publishes a load node: kgsl on the
  // Qualcomm phone, the Mali device's utilization on the Pixel 8, none on the Pixel 7.
  const bool kgsl = phone.adb().shell("test -r /sys/class/kgsl/kgsl-3d0/gpubusy").ok();
  EXPECT_EQ(kgsl, std::string(c.scenario) == "oneplus_a14_dual_cell");
  const bool gpu_node =
      phone.adb().shell("test -r /sys/class/kgsl/kgsl-3d0/gpubusy || test -r /sys/class/misc/mali0/device/utilization").ok();
  EXPECT_EQ(gpu_node, std::string(c.scenario) != "pixel7_a13_no_gpu_node");
  for (const auto& r : rows) EXPECT_EQ(r["gpu"].is_number(), gpu_node);
  // The collector has ended within the stop wait: its process is gone from the phone (or a
  // zombie, where nothing reaps the orphans of the simulated phone's shells).
  EXPECT_TRUE(phone.adb()
                  .shell("read -r p _ < /data/local/tmp/corvane_collect.pid; s=$(cut -d' ' -f3 /proc/$p/stat "
                         "2>/dev/null); [ -z \"$s\" ] || [ \"$s\" = Z ]")
                  .ok());
}

std::string case_name(const ::testing::TestParamInfo<CollectorCase>& info) {
  std::string shell = std::string(info.param.shell).empty() ? "phone_sh" : std::string(split_ws(info.param.shell)[0]);
  return std::string(info.param.scenario) + "_" + shell + (info.param.dual_setting ? "_dual" : "");
}

INSTANTIATE_TEST_SUITE_P(Shells, CollectorOnPhone,
                         ::testing::Values(CollectorCase{"oneplus_a14_dual_cell", "", false},
                                           CollectorCase{"oneplus_a14_dual_cell", "", true},
                                           CollectorCase{"pixel7_a13_no_gpu_node", "", false},
                                           CollectorCase{"pixel8_a15_120hz", "dash", false},
                                           CollectorCase{"pixel8_a15_120hz", "busybox sh", false}),
                         case_name);

// Mali (Pixel, Exynos) and MediaTek phones publish GPU load and the SoC's die temperatures in
// nodes of their own; the host sampler and the collector, under the phone's own shell, both
// read them while the game renders.
class GpuLoadAndSocTemperature : public ::testing::TestWithParam<const char*> {};

TEST_P(GpuLoadAndSocTemperature, ReadByTheSamplerAndTheCollector) {
  SimPhone phone(GetParam());
  EXPECT_FALSE(phone.adb().shell("test -e /sys/class/kgsl/kgsl-3d0/gpubusy").ok());
  auto check = [](const Record& gpu, const Record& soc) {
    // The games of these scenarios keep the GPU 52 to 71 % busy; an idle GPU reads 2 %.
    ASSERT_TRUE(gpu.is_number());
    EXPECT_GT(num(gpu), 30.0);
    EXPECT_LE(num(gpu), 100.0);
    ASSERT_TRUE(soc.is_number());
    EXPECT_GT(num(soc), 33.0);
    EXPECT_LT(num(soc), 70.0);
  };

  Metrics metrics(phone.adb());
  const auto reading = metrics.snapshot();
  const auto snap = to_record(reading);
  SCOPED_TRACE(json_line(snap));
  check(snap["gpu"]["util_pct"], snap["soc_temp_c"]);
  const auto row = to_record(host_row(reading, 0.0));
  EXPECT_EQ(row["gpu"], snap["gpu"]["util_pct"]);
  EXPECT_EQ(row["soc"], snap["soc_temp_c"]);

  ASSERT_TRUE(collector_start(phone.adb(), "com.example.game"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const auto rows = to_record(collector_stop(phone.adb(), [] { return false; }));
  ASSERT_GE(rows.size(), 2u);
  for (const auto& r : rows) {
    SCOPED_TRACE(json_line(r));
    check(r["gpu"], r["soc"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Phones, GpuLoadAndSocTemperature,
                         ::testing::Values("pixel8_a15_120hz", "xiaomi13tpro_a14_144hz", "galaxy_s21_a14_exynos"));

}  // namespace
}  // namespace corvane
