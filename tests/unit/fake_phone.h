// A small stand-in for adb and the phone's tools, for unit tests of the bridge and the frame
// source: the stand-in program (fake_tool.h) answers `devices` and the shell commands that
// read the phone (dumpsys, with the phone's "| grep -m1", getprop, settings) with the texts
// set by `answer`, and other shell commands by the replies set by `on_shell`. Every adb call
// is logged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fake_tool.h"
#include "scratch.h"

namespace corvane::testing {

class FakePhone {
 public:
  FakePhone() { rewrite(); }
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  std::string adb() const { return tool_.path_text(); }
  // Sets what a phone command prints: devices, sf_list, sf_latency, sf_dump, display,
  // window, activity, prop_<name>, peak_setting; devices_rc is the exit status of `devices`.
  void answer(const std::string& name, const std::string& text) {
    answers_[name] = text;
    rewrite();
  }
  void forget(const std::string& name) {
    answers_.erase(name);
    rewrite();
  }
  // A shell command line answered with {out, err, code, sleep_s} as the stand-in's rules give them.
  void on_shell(const std::string& command, Record reply) {
    reply["args"] = {"shell", command};
    replies_.push_back(std::move(reply));
    rewrite();
  }
  // adb calls so far, one line each, without the start-server call.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& line : tool_.call_lines())
      if (line != "start-server") out.push_back(std::move(line));
    return out;
  }
  void clear_calls() const { tool_.clear_calls(); }
  int dumps() const {  // full SurfaceFlinger dumps taken
    int n = 0;
    for (const auto& line : calls()) n += line == "shell dumpsys SurfaceFlinger";
    return n;
  }
  // The layer name of the last latency query, as the phone's shell hands it to dumpsys.
  std::string latency_arg() const {
    const std::string query = "shell dumpsys SurfaceFlinger --latency ";
    std::string last;
    for (const auto& line : calls())
      if (line.rfind(query, 0) == 0) last = line.substr(query.size());
    return shell_word(last);
  }

 private:
  // One word of POSIX shell text without its quoting: '…' taken as it is, "…" and bare text
  // with their backslash escapes.
  static std::string shell_word(const std::string& text) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool escapable =
          i + 1 < text.size() && (quote == 0 || std::string("$`\"\\\n").find(text[i + 1]) != std::string::npos);
      if (quote == '\'') {
        if (c == '\'') quote = 0;
        else out += c;
      } else if (c == quote) {
        quote = 0;
      } else if (quote == 0 && (c == '\'' || c == '"')) {
        quote = c;
      } else if (c == '\\' && escapable) {
        out += text[++i];
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string text(const std::string& name) const {
    const auto it = answers_.find(name);
    return it == answers_.end() ? "" : it->second;
  }

  void rewrite() const {
    Record rules = replies_;
    const auto add = [&](const std::string& command, const std::string& answer, bool grep) {
      rules.push_back(Record{{"args", {"shell", command}}, {"out", text(answer)}, {"grep_m1", grep}});
    };
    const auto rc = text("devices_rc");
    rules.push_back(Record{{"args", {"devices"}}, {"out", text("devices")}, {"code", rc.empty() ? 0 : std::stoi(rc)}});
    add("dumpsys SurfaceFlinger --list*", "sf_list", false);
    add("dumpsys SurfaceFlinger --latency *", "sf_latency", false);
    add("dumpsys SurfaceFlinger*", "sf_dump", true);
    add("dumpsys display*", "display", true);
    add("dumpsys window*", "window", true);
    add("dumpsys activity activities*", "activity", true);
    add("settings get system peak_refresh_rate", "peak_setting", false);
    for (const auto& [name, value] : answers_)
      if (name.rfind("prop_", 0) == 0)
        rules.push_back(Record{{"args", {"shell", "getprop " + name.substr(5)}}, {"out", value + "\n"}});
    rules.push_back(Record{{"args", {"shell", "getprop *"}}, {"out", "\n"}});
    rules.push_back(Record{{"args", {"shell"}}});
    rules.push_back(Record{{"args", {"start-server"}}});
    tool_.answer(rules);
  }

  ScratchDir dir_{"corvane-fakephone-"};
  FakeTool tool_{dir_.path(), "adb"};
  std::map<std::string, std::string> answers_;
  Record replies_ = Record::array();
};

}  // namespace corvane::testing
