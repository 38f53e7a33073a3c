// A stand-in for the outside programs that the tests start (adb, the trace tool, a browser, a
// child of the process runner), built for every platform. A test copies it into a folder of
// its own under the name the code looks for (NAME, NAME.exe on Windows). Each call appends its
// arguments to NAME.calls beside it, one JSON array a line, and is answered by the first rule
// of NAME.rules (a JSON list) whose "args" patterns match its first arguments ('*' stands for
// any text). A rule may hold:
//   out, err, code     standard output, standard error, exit status (0 unless given)
//   out_bytes, err_bytes   that many filler bytes on the stream instead
//   spawn              arguments to start the program with once more, first of all and without
//                      waiting for it
//   sleep_s            a pause before the rest
//   grep_m1            the last argument's "| grep -m1 WORD" keeps the first line of out with
//                      WORD (status 1 when none has it), as the phone's shell would
//   needs_folder       "--flag=": status 3 unless the folder that flag names exists
//   write              {"arg": position or "--flag=", "bytes": n, "steps": k, "step_s": s}: n zero
//                      bytes into the file that argument names, in k parts with pauses between
//   copy               {"arg": position, "to": name}: that argument's file copied beside the program
//   break_after        once that many calls matched, the program replaces itself by a file
//                      that cannot be run
// A text that is no UTF-8 is given as {"hex": "..."}. out, err, code and bytes may be lists:
// the n-th call that matches takes the n-th item, and the last one after that (calls are
// counted in NAME.counts). No rule matching: status 1.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "base/wide_text.h"
#include "base/windows_command.h"
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

using corvane::fs::path;
using Json = nlohmann::json;

path self_path() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return path(buf);
#else
  return corvane::fs::read_symlink("/proc/self/exe");
#endif
}

std::string read_text(const path& p) {
  std::string text;
  if (std::FILE* f = corvane::open_file(p, "rb")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

void write_text(const path& p, const std::string& text, const char* mode = "wb") {
  if (std::FILE* f = corvane::open_file(p, mode)) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

bool glob_match(const std::string& pattern, const std::string& text) {
  const auto star = pattern.find('*');
  if (star == std::string::npos) return pattern == text;
  const std::string head = pattern.substr(0, star), rest = pattern.substr(star + 1);
  if (text.compare(0, head.size(), head) != 0) return false;
  for (size_t at = head.size(); at <= text.size(); ++at)
    if (glob_match(rest, text.substr(at))) return true;
  return false;
}

bool matches(const Json& rule, const std::vector<std::string>& args) {
  const Json patterns = rule.value("args", Json::array());
  if (patterns.size() > args.size()) return false;
  for (size_t i = 0; i < patterns.size(); ++i)
    if (!glob_match(patterns[i].get<std::string>(), args[i])) return false;
  return true;
}

// The n-th item (from 1) of a list, its last one past the end; a single value is every item.
Json nth(const Json& value, int n) {
  if (!value.is_array()) return value;
  if (value.empty()) return nullptr;
  return value[std::min(static_cast<size_t>(n), value.size()) - 1];
}

// The argument a rule names: by its position, or as the value of the first "--flag=..." one.
std::string argument(const Json& which, const std::vector<std::string>& args) {
  if (which.is_number()) {
    const auto i = which.get<size_t>();
    return i < args.size() ? args[i] : "";
  }
  const std::string flag = which.get<std::string>();
  for (const auto& a : args)
    if (a.rfind(flag, 0) == 0) return a.substr(flag.size());
  return "";
}

void put(std::FILE* stream, const Json& text, const Json& filler) {
  if (filler.is_number()) {
    const std::string block(65536, 'x');
    for (auto left = filler.get<size_t>(); left > 0;) {
      const size_t n = std::min(left, block.size());
      if (std::fwrite(block.data(), 1, n, stream) != n) return;
      left -= n;
    }
  } else if (text.is_string()) {
    const auto& s = text.get_ref<const std::string&>();
    std::fwrite(s.data(), 1, s.size(), stream);
  } else if (text.is_object()) {
    const std::string hex = text.value("hex", "");
    for (size_t i = 0; i + 1 < hex.size(); i += 2) std::fputc(std::stoi(hex.substr(i, 2), nullptr, 16), stream);
  }
  std::fflush(stream);
}

std::string first_line_with(const std::string& text, const std::string& word) {
  for (size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.find(word) != std::string::npos) return line + "\n";
    at = end + 1;
  }
  return "";
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void write_zeros(const path& file, size_t bytes, int steps, double step_s) {
  write_text(file, "");
  for (int i = 0; i < steps; ++i) {
    write_text(file, std::string(bytes / static_cast<size_t>(steps) + (i == 0 ? bytes % steps : 0), '\0'), "ab");
    if (i + 1 < steps) pause(step_s);
  }
}

void spawn(const std::vector<std::string>& args) {
  const path self = self_path();
#ifdef _WIN32
  std::vector<std::string> argv{corvane::path_text(self)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring line = corvane::widen(corvane::windows_command_line(argv));
  // It writes where this program writes, as a POSIX child would.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  std::vector<std::string> argv{self.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn(&pid, ptrs[0], nullptr, nullptr, ptrs.data(), environ);
#endif
}

// What a file that is there but cannot be run looks like to whoever starts it next.
void break_self(const path& self) {
#ifdef _WIN32
  // A running program cannot be deleted, but it can be moved aside.
  MoveFileExW(self.c_str(), (self.wstring() + L".broken").c_str(), MOVEFILE_REPLACE_EXISTING);
  write_text(self, "not a program\n");
#else
  corvane::fs::permissions(self, corvane::fs::perms::owner_read | corvane::fs::perms::owner_write);
#endif
}

// Counts the calls that matched rule `index` so far, this one included.
int count_call(const path& counts_file, size_t index) {
  Json counts = Json::parse(read_text(counts_file), nullptr, false);
  if (!counts.is_object()) counts = Json::object();
  const std::string key = std::to_string(index);
  const int n = counts.value(key, 0) + 1;
  counts[key] = n;
  write_text(counts_file, counts.dump());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = corvane::program_args(argc, argv);
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const path self = self_path();
  const path base = self.parent_path() / self.stem();
  write_text(base.string() + ".calls", Json(args).dump() + "\n", "ab");

  const Json rules = Json::parse(read_text(base.string() + ".rules"), nullptr, false);
  if (!rules.is_array()) return 1;
  for (size_t index = 0; index < rules.size(); ++index) {
    const Json& rule = rules[index];
    if (!matches(rule, args)) continue;
    const int n = count_call(base.string() + ".counts", index);
    if (rule.contains("spawn")) spawn(rule["spawn"].get<std::vector<std::string>>());
    if (rule.contains("sleep_s")) pause(rule["sleep_s"].get<double>());
    if (rule.contains("needs_folder")) {
      std::error_code ec;
      if (!corvane::fs::is_directory(corvane::text_path(argument(rule["needs_folder"], args)), ec)) return 3;
    }
    if (rule.contains("copy")) {
      const Json& copy = rule["copy"];
      write_text(self.parent_path() / copy["to"].get<std::string>(),
                 read_text(corvane::text_path(argument(copy["arg"], args))));
    }
    if (rule.contains("write")) {
      const Json& w = rule["write"];
      write_zeros(corvane::text_path(argument(w["arg"], args)), nth(w["bytes"], n).get<size_t>(), w.value("steps", 1),
                  w.value("step_s", 0.0));
    }
    Json out = nth(rule.value("out", Json()), n);
    int code = nth(rule.value("code", Json(0)), n).get<int>();
    if (rule.value("grep_m1", false) && !args.empty()) {
      const std::string pipe = " | grep -m1 ";
      if (const auto at = args.back().find(pipe); at != std::string::npos) {
        out = first_line_with(out.is_string() ? out.get<std::string>() : "", args.back().substr(at + pipe.size()));
        if (out.get<std::string>().empty()) code = 1;
      }
    }
    put(stdout, out, rule.value("out_bytes", Json()));
    put(stderr, nth(rule.value("err", Json()), n), rule.value("err_bytes", Json()));
    if (rule.contains("break_after") && n >= rule["break_after"].get<int>()) break_self(self);
    return code;
  }
  std::fputs("fake tool: no rule for this call\n", stderr);
  return 1;
}
