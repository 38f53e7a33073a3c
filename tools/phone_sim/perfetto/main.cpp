// The simulated phone's `perfetto`: perfetto [--txt] -c CONFIG -o OUT
// Reads the text trace config, then writes a protobuf trace into OUT while the capture runs:
// every file_write_period_ms the frames presented since the last write, with their slices.
// Stops after duration_ms, when the file reaches max_file_size_bytes, or on SIGINT/SIGTERM,
// writing what is pending before it exits.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "sim_trace.h"

using namespace corvane::phone_sim;

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

// A numeric field of the text config ("name: 123"), or the fallback.
long long config_number(const std::string& text, const std::string& name, long long fallback) {
  size_t at = 0;
  while ((at = text.find(name + ":", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n' || text[at - 1] == '{') {
      return std::strtoll(text.c_str() + at + name.size() + 1, nullptr, 10);
    }
    at += name.size();
  }
  return fallback;
}

// Phone paths: the phone shell maps /data onto the phone's folder; when it does not (no
// mount namespace), the same path inside PHONE_SIM_ROOT is the phone's file.
std::string phone_path(const std::string& path) {
  const char* root = std::getenv("PHONE_SIM_ROOT");
  if (!root || !*root || path.empty() || path[0] != '/') return path;
  struct stat mapped{}, own{};
  const std::string top = "/" + path.substr(1, path.find('/', 1) - 1);
  if (::stat(top.c_str(), &mapped) == 0 && ::stat((std::string(root) + top).c_str(), &own) == 0 &&
      mapped.st_ino == own.st_ino && mapped.st_dev == own.st_dev)
    return path;
  return std::string(root) + path;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, out_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) config_path = argv[++i];
    else if ((a == "-o" || a == "--out") && i + 1 < argc) out_path = argv[++i];
  }
  if (config_path.empty() || out_path.empty()) {
    std::fprintf(stderr, "Usage: perfetto [--txt] -c CONFIG -o OUT_FILE\n");
    return 1;
  }
  std::string config;
  {
    std::ifstream in(phone_path(config_path), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "Could not open %s\n", config_path.c_str());
      return 1;
    }
    config.assign(std::istreambuf_iterator<char>(in), {});
  }
  const long long duration_ms = config_number(config, "duration_ms", 0);
  const long long max_bytes = config_number(config, "max_file_size_bytes", 0);
  long long period_ms = config_number(config, "file_write_period_ms", 5000);
  if (period_ms < 50) period_ms = 50;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  try {
    PhoneContext phone = phone_from_env();
    perfetto::TraceOptions options;
    options.frame_timeline = config.find("android.surfaceflinger.frametimeline") != std::string::npos &&
                             perfetto::frame_timeline_enabled(phone);
    options.gfx = config.find("\"linux.ftrace\"") != std::string::npos &&
                  config.find("atrace_categories: \"gfx\"") != std::string::npos;
    std::FILE* out = std::fopen(phone_path(out_path).c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "Failed to open %s: %s\n", out_path.c_str(), std::strerror(errno));
      return 1;
    }
    perfetto::TraceWriter writer(phone, options);
    const int64_t start = phone.clock.model_now_ns();
    int64_t last = start;
    long long written = 0;
    bool full = false;
    auto put = [&](const std::string& bytes) {
      if (full) return;
      if (max_bytes > 0 && written + static_cast<long long>(bytes.size()) > max_bytes) {
        full = true;  // the file stays within its limit; the capture ends
        return;
      }
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fflush(out);
      written += static_cast<long long>(bytes.size());
    };
    put(writer.begin(start));
    const int64_t end = duration_ms > 0 ? start + static_cast<int64_t>(duration_ms) * 1'000'000 : INT64_MAX;
    while (!g_stop.load() && !full) {
      const int64_t target = std::min<int64_t>(end, last + period_ms * 1'000'000);
      while (!g_stop.load() && phone.clock.model_now_ns() < target)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int64_t now = std::min(phone.clock.model_now_ns(), end);
      put(writer.window(last, now));
      last = now;
      if (now >= end) break;
    }
    put(writer.end(last));
    std::fclose(out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "perfetto: %s\n", e.what());
    return 1;
  }
  return 0;
}
