// Reads that describe the phone's hardware rather than its momentary state: the CPU
// clusters, the battery node count and the device description of the CSV export.
// None keeps state; every phone command goes through Adb::out with its default time-out,
// so a phone that does not answer gives empty values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "core/adb.h"

namespace corvane {

// Peak frequency (kHz) of every readable CPU frequency policy, in the order the phone's
// shell expands policy* (policy0, policy4, policy7, ...); empty when nothing is readable.
std::vector<long long> cluster_peaks(const Adb& adb);
// One label per entry of cluster_peaks (read anew), by rank in peak frequency.
std::vector<std::string> cluster_names(const Adb& adb);
// Number of power-supply nodes of type Battery; at least 1.
int battery_nodes(const Adb& adb);
// DeviceMeta: model, brand, device, os, arch, platform, hardware, ram, resolution, gpu,
// cores; every value text, empty when the phone does not tell (cores "0").
Record device_meta(const Adb& adb);

// The parsers behind the reads, on the phone's text.
std::vector<long long> parse_cluster_peaks(std::string_view text);
// "超大核" for the fastest, then "大核", "小核", and "能效核" for every further rank;
// equal peaks rank in listing order.
std::vector<std::string> cluster_labels(const std::vector<long long>& peaks);
int count_battery_nodes(std::string_view listing);
std::string ram_text(std::string_view meminfo_first_line);  // "7.30G", or empty
std::string resolution_text(std::string_view wm_size);
std::string gpu_name(std::string_view gles_lines);
std::string cores_text(std::string_view cpu_listing);

}  // namespace corvane
