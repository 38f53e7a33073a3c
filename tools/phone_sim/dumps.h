// Texts of the phone's dumpsys services, per Android version and vendor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace corvane::phone_sim {

struct Layer {
  std::string name;     // full name as --list and --latency know it (with #id)
  int id = 0;           // sequence id
  int parent = -1;      // parent's sequence id
  std::string type;     // Buffer, Container, Effect
  bool app_frames = false;  // the layer the foreground app renders into
  bool zero_rows = false;   // has a frame tracker but never got buffers
  int uid = 1000;
};

// The layers SurfaceFlinger holds at model time t.
std::vector<Layer> layers_at(const PhoneContext& phone, int64_t model_ns);

std::string sf_list(const PhoneContext& phone, int64_t model_ns);
std::string sf_latency(const PhoneContext& phone, int64_t model_ns, const std::string& name);
std::string sf_full(const PhoneContext& phone, int64_t model_ns);
std::string window_dump(const PhoneContext& phone, int64_t model_ns, const std::vector<std::string>& args);
std::string activity_dump(const PhoneContext& phone, int64_t model_ns, const std::vector<std::string>& args);
std::string display_dump(const PhoneContext& phone, int64_t model_ns);
std::string battery_dump(const PhoneContext& phone, int64_t model_ns);

// "pkg/.Act" or "pkg/full.Class", as activity records print a component.
std::string short_component(const App& app);
// The app in front at model time t.
const App& front_app(const Device& d, int64_t model_ns);

}  // namespace corvane::phone_sim
