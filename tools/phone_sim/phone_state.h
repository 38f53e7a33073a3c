// The simulated phone's readings over time (battery, temperatures, CPU and GPU load) and
// the folder tree that stands in for its /sys, /proc/stat, /proc/meminfo and /data.
#pragma once

#include <cstdint>
#include <string>

#include "scenario.h"

namespace corvane::phone_sim {

// Readings at one moment of model time; every value is a deterministic function of time.
struct Readings {
  double load = 0;              // CPU load 0..1
  double gpu_load = 0;          // GPU load 0..1
  int64_t current_now = 0;      // as the battery node prints it (unit and sign per scenario)
  int64_t current_ma = 0;       // signed, the same in mA
  int64_t voltage_uv = 0;
  int64_t charge_counter_uah = 0;
  int level = 0;
  int temp_dc = 0;              // battery temperature in tenths of a degree
  bool charging = false;
};

Readings readings_at(const Device& d, double t_s);
// Degrees Celsius of thermal zone i at t_s (before the zone's scale is applied).
double zone_temp_c(const Device& d, size_t i, double t_s);
// Current frequency of cluster i at t_s.
int64_t cluster_freq_khz(const Device& d, size_t i, double t_s);
// Cumulative /proc/stat ticks since boot: busy and idle over all cores.
void cpu_ticks(const Device& d, double t_s, int64_t& busy, int64_t& idle);

// Creates the phone's folder tree once and writes the readings of `model_ns` into the
// time-varying files. Cheap enough to run before every shell command.
void refresh_phone_tree(const PhoneContext& phone, int64_t model_ns);

}  // namespace corvane::phone_sim
