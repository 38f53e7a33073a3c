/*
 * Checks the functions that turn raw text printed by phone commands into device details: CPU
 * cluster peaks and their labels, the number of battery nodes, memory size, resolution, GPU name
 * and core count. They take plain strings, so no phone is needed. parse_cluster_peaks feeds
 * cluster_labels, and the Pixel 8a test runs the two in sequence on a captured listing.
 */
#include "core/device_info.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "phone_fixture.h"

namespace corvane {
namespace {

using testing_support::phone_fixture;
using Labels = std::vector<std::string>;

TEST(ClusterLabels, RankByPeakStableAndCapped) {
  struct Case { std::vector<long long> peaks; Labels want; };
  // Labels are given from the highest peak down, and ranks past the third share one label: among
  // five clusters the peaks 1000 and 2000 both get 能效核. With equal peaks the earlier cluster ranks
  // higher. A lone cluster gets the top label.
  const Case cases[] = {
      {{1800000, 2400000, 3000000}, {"小核", "大核", "超大核"}},
      {{2400000, 2400000}, {"超大核", "大核"}},
      {{1000, 5000, 2000, 4000, 3000}, {"能效核", "超大核", "能效核", "大核", "小核"}},
      {{1804800}, {"超大核"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster_labels(c.peaks), c.want);
}

TEST(ClusterPeaks, UnreadablePolicyLeavesNoEntry) {
  // The loop echoes an empty line after every policy; an unreadable one gives only that.
  EXPECT_EQ(parse_cluster_peaks("1804800\n\n\n3000000\n"), (std::vector<long long>{1804800, 3000000}));
  // A line that is not a number is skipped and does not stop the parsing.
  EXPECT_EQ(parse_cluster_peaks("1804800\ncat: x: Permission denied\n2400000"),
            (std::vector<long long>{1804800, 2400000}));
  EXPECT_TRUE(parse_cluster_peaks("").empty());
}

TEST(ClusterPeaks, RealPixel8aPolicies) {
  // The captured listing is path:value; the value column is what cat prints per policy.
  std::string peaks_text;
  const std::string listing = phone_fixture("github-devicewatch-fixture-pixel8a-thermal-cpufreq-mali.txt");
  for (auto line : lines(listing))
    if (contains(line, "/cpuinfo_max_freq:")) peaks_text += std::string(line.substr(line.find(':') + 1)) + "\n\n";
  const auto peaks = parse_cluster_peaks(peaks_text);
  EXPECT_EQ(peaks, (std::vector<long long>{1704000, 2367000, 2914000}));
  EXPECT_EQ(cluster_labels(peaks), (Labels{"小核", "大核", "超大核"}));
}

TEST(BatteryNodes, CountsBatteryTypesCaseInsensitively) {
  struct Case { const char* listing; int want; };
  // Only the type after the colon counts, trimmed of blanks and CR and matched as a whole, so
  // "Battery extra" is no battery. The result is never below 1, even for an empty listing.
  const Case cases[] = {
      {"battery:Battery\nusb:USB\nbms:battery\n", 2},
      {"usb:USB\ndc:Mains\n", 1},
      {"", 1},
      {"  battery:Battery  \r\nbattery2:BATTERY", 2},
      {"battery:\nmain:Battery extra", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_battery_nodes(c.listing), c.want) << c.listing;
}

TEST(DeviceMeta, RamResolutionGpuCores) {
  EXPECT_EQ(ram_text("MemTotal:        8388608 kB"), "8.00G");
  // The kB figure is divided by 1024 twice: 7655000 / 1048576 gives 7.30.
  EXPECT_EQ(ram_text("MemTotal:        7655000 kB"), "7.30G");
  EXPECT_EQ(ram_text(""), "");
  EXPECT_EQ(ram_text("MemTotal: lots kB"), "");

  EXPECT_EQ(resolution_text("Physical size: 1080x2400"), "1080x2400");
  // An override replaces the physical size.
  EXPECT_EQ(resolution_text("Physical size: 1080x2400\nOverride size: 720x1600"), "720x1600");
  EXPECT_EQ(resolution_text("open: Permission denied\nPhysical size: 1440x3120"), "1440x3120");
  EXPECT_EQ(resolution_text(" 1080x2340 "), "1080x2340");

  EXPECT_EQ(gpu_name("GLES: Qualcomm, Adreno (TM) 740, OpenGL ES 3.2 V@0676.42"), "Adreno (TM) 740");
  EXPECT_EQ(gpu_name("GLES: ARM, Mali-G78 MP20, OpenGL ES 3.2 v1.r32p1"), "Mali-G78 MP20");
  EXPECT_EQ(gpu_name("GLES: Imagination Technologies, PowerVR Rogue GE8320, OpenGL ES 3.2"), "PowerVR Rogue GE8320");
  // The name runs to the next comma, even across a line break; the earliest family wins.
  EXPECT_EQ(gpu_name(" ------------RE GLES------------\nGLES: Samsung Electronics Co., Ltd., ANGLE ((Samsung "
                     "Xclipse 940) on Vulkan 1.3.279), OpenGL ES 3.2"),
            "Xclipse 940) on Vulkan 1.3.279)");
  EXPECT_EQ(gpu_name("GLES: ARM, Mali-G52\n MC2 r1p0, OpenGL"), "Mali-G52\n MC2 r1p0");
  // Without a known GPU family in the text there is no name to give.
  EXPECT_EQ(gpu_name("GLES: Google (AMD), Android Emulator OpenGL ES Translator"), "");
  EXPECT_EQ(gpu_name(""), "");

  // Paths are counted as words, so line breaks and runs of blanks separate them equally well.
  EXPECT_EQ(cores_text("/sys/devices/system/cpu/cpu0\n/sys/devices/system/cpu/cpu1  /sys/devices/system/cpu/cpu2"), "3");
  EXPECT_EQ(cores_text(""), "0");
}

}  // namespace
}  // namespace corvane
