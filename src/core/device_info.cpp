/*
 * Describes the connected phone from the output of its shell commands. The functions that take
 * text only parse it and need no phone; those that take an Adb run a command and pass its output
 * to the matching parser. The shape of each command's output and its parser therefore have to
 * change together.
 */
#include "core/device_info.h"

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

#include "base/text.h"

namespace corvane {

// Keeps the order of the listing and skips pieces that are not numbers, so a policy without a
// readable peak takes no place in the result.
std::vector<long long> parse_cluster_peaks(std::string_view text) {
  std::vector<long long> peaks;
  for (auto piece : split_ws(text))
    if (auto v = parse_int(piece)) peaks.push_back(*v);
  return peaks;
}

std::vector<std::string> cluster_labels(const std::vector<long long>& peaks) {
  static const std::array<const char*, 4> kLabels{"超大核", "大核", "小核", "能效核"};
  std::vector<size_t> order(peaks.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Ranks the clusters from the fastest down, then writes each label back at the cluster's own
  // position: peaks 1800, 3200, 2500 get the third, first and second label. Equal peaks keep their
  // listed order and still take successive ranks; ranks past the fourth share the last label.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return peaks[a] > peaks[b]; });
  std::vector<std::string> labels(peaks.size());
  for (size_t rank = 0; rank < order.size(); ++rank) labels[order[rank]] = kLabels[std::min<size_t>(rank, 3)];
  return labels;
}

int count_battery_nodes(std::string_view listing) {
  int count = 0;
  constexpr std::string_view kSuffix = ":battery";
  for (auto line : lines(listing)) {
    // Expects "name:type" lines and ignores case, so "bms:Battery" counts and "usb:USB" does not.
    // The size check keeps the subtraction from wrapping on short lines.
    const auto low = to_lower(trim(line));
    if (low.size() >= kSuffix.size() && low.compare(low.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
      ++count;
  }
  // A listing without a battery still reports one.
  return count > 0 ? count : 1;
}

// Takes the second word as kB: 7864320 becomes "7.50G". A missing or unreadable number gives an
// empty text.
std::string ram_text(std::string_view meminfo_first_line) {
  const auto pieces = split_ws(meminfo_first_line);
  if (pieces.size() < 2) return {};
  const auto kb = parse_int(pieces[1]);
  if (!kb) return {};
  return fmt::format("{:.2f}G", static_cast<double>(*kb) / 1024.0 / 1024.0);
}

std::string resolution_text(std::string_view wm_size) {
  // The last colon is used because an override size follows the physical one in the output, so the
  // override wins when both are there.
  const auto colon = wm_size.rfind(':');
  return std::string(trim(colon == std::string_view::npos ? wm_size : wm_size.substr(colon + 1)));
}

std::string gpu_name(std::string_view gles_lines) {
  size_t first = std::string_view::npos;
  for (std::string_view family : {"Adreno", "Mali", "PowerVR", "Xclipse"})
    first = std::min(first, gles_lines.find(family));
  if (first == std::string_view::npos) return {};
  const auto rest = gles_lines.substr(first);
  return std::string(trim(rest.substr(0, rest.find(','))));
}

std::string cores_text(std::string_view cpu_listing) { return std::to_string(split_ws(cpu_listing).size()); }

std::vector<long long> cluster_peaks(const Adb& adb) {
  // The echo after each cat keeps neighbouring values apart.
  return parse_cluster_peaks(
      adb.out("for p in /sys/devices/system/cpu/cpufreq/policy*; do cat $p/cpuinfo_max_freq 2>/dev/null; echo; done"));
}

std::vector<std::string> cluster_names(const Adb& adb) { return cluster_labels(cluster_peaks(adb)); }

int battery_nodes(const Adb& adb) {
  return count_battery_nodes(
      adb.out("for d in /sys/class/power_supply/*; do echo \"$(basename $d):$(cat $d/type 2>/dev/null)\"; done"));
}

Record device_meta(const Adb& adb) {
  auto prop = [&](const char* name) { return adb.out(std::string("getprop ") + name); };
  Record meta = Record::object();
  meta["model"] = prop("ro.product.model");
  meta["brand"] = prop("ro.product.brand");
  meta["device"] = prop("ro.product.device");
  meta["os"] = prop("ro.build.version.release");
  meta["arch"] = prop("ro.product.cpu.abi");
  // The board platform stands in when the SoC model property is empty.
  auto platform = prop("ro.soc.model");
  if (platform.empty()) platform = prop("ro.board.platform");
  meta["platform"] = platform;
  meta["hardware"] = prop("ro.hardware");
  meta["ram"] = ram_text(adb.out("cat /proc/meminfo | head -1"));
  meta["resolution"] = resolution_text(adb.out("wm size"));
  meta["gpu"] = gpu_name(adb.out("dumpsys SurfaceFlinger 2>/dev/null | grep -m3 GLES"));
  // The digit in the pattern keeps folders such as cpufreq out of the core count.
  meta["cores"] = cores_text(adb.out("ls -d /sys/devices/system/cpu/cpu[0-9]* 2>/dev/null"));
  return meta;
}

}  // namespace corvane
