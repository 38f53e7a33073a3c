#include "core/adb.h"

#include "base/process.h"
#include "base/text.h"

namespace corvane {

fs::path adb_path() {
#ifdef _WIN32
  const auto bundled = base_dir() / "assets" / "adb" / "adb.exe";
#else
  const auto bundled = base_dir() / "assets" / "adb" / "adb";
#endif
  std::error_code ec;
  return fs::exists(bundled, ec) ? bundled : fs::path("adb");
}

Adb::Adb(std::string tool) : adb_(tool.empty() ? adb_path().string() : std::move(tool)) { start_server(); }

void Adb::start_server() const {
  // Started up front with every stream on the null device: a server that a later command
  // started implicitly would inherit that command's output pipes and hold them open.
  try {
    ProcessOptions options;
    options.timeout_s = 30;
    options.capture = false;
    run_process({adb_, "start-server"}, options);
  } catch (...) {
  }
}

std::string Adb::serial() const {
  std::lock_guard lock(serial_mutex_);
  return serial_;
}

void Adb::set_serial(std::string serial) {
  std::lock_guard lock(serial_mutex_);
  serial_ = std::move(serial);
}

CommandResult Adb::run(const std::vector<std::string>& args, double timeout_s) const {
  std::vector<std::string> argv{adb_};
  if (auto target = serial(); !target.empty()) {
    argv.push_back("-s");
    argv.push_back(std::move(target));
  }
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout_s = timeout_s;
  const auto r = run_process(argv, options);
  switch (r.status) {
    case ProcessResult::Status::not_found: return {-2, "adb not found: " + adb_};
    case ProcessResult::Status::timed_out: return {-1, "timeout"};
    case ProcessResult::Status::exited: break;
  }
  if (r.exit_code == 0) return {0, clean_text(r.out)};
  return {r.exit_code, clean_text(r.err)};
}

CommandResult Adb::shell(const std::string& command_line, double timeout_s) const {
  return run({"shell", command_line}, timeout_s);
}

std::string Adb::out(const std::string& command_line, double timeout_s) const {
  const auto [code, text] = shell(command_line, timeout_s);
  return code == 0 ? std::string(trim(text)) : std::string();
}

}  // namespace corvane
