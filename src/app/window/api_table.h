// The script API's table over any object that offers the engine's operations under their
// names: member functions for the engine's own, and free functions taking the object, found
// by argument-dependent lookup, for the Wi-Fi and settings ones (one_click_wifi(ops), …).
// The program builds it over the Engine (api.h); the fuzz target over a stand-in whose
// operations answer null, so that everything but the engine — the arity, the defaults and
// the argument types of each operation — runs as in the program.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/engine/engine_wifi.h"
#include "app/engine/run_status.h"
#include "app/window/gui_server.h"
#include "base/record.h"

namespace corvane {

// The page's arguments for one call of `op`, checked against its arity. Every refusal is a
// std::invalid_argument whose text begins with the operation's name and "：".
class ApiArgs {
 public:
  ApiArgs(const std::string& op, const Record& args, size_t required, size_t total) : op_(op), args_(args) {
    if (args.size() > total) throw std::invalid_argument(op + "：参数过多");
    if (args.size() < required) throw std::invalid_argument(op + "：缺少参数");
  }
  bool given(size_t i) const { return i < args_.size(); }
  const Record& at(size_t i) const { return args_.at(i); }
  Record any(size_t i, Record fallback) const { return given(i) ? args_.at(i) : std::move(fallback); }
  std::string text(size_t i) const {
    if (!at(i).is_string()) throw std::invalid_argument(op_ + "：参数 " + std::to_string(i + 1) + " 须为文本");
    return at(i).get<std::string>();
  }
  bool truth(size_t i, bool fallback) const { return given(i) ? truth_value(at(i)) : fallback; }
  std::string text_or(size_t i, const std::string& fallback) const {
    return given(i) && !at(i).is_null() ? text(i) : fallback;
  }

 private:
  const std::string op_;  // a copy: callers pass a temporary name
  const Record& args_;
};

template <class Ops>
ApiTable api_table_over(Ops& ops) {
  Ops* e = &ops;
  ApiTable t;
  auto add0 = [&t](const std::string& op, std::function<Record()> call) {
    t[op] = [op, call = std::move(call)](const Record& a) {
      ApiArgs(op, a, 0, 0);
      return call();
    };
  };
  add0("devices", [e] { return e->devices(); });
  add0("phones", [e] { return e->phones(); });
  add0("connection", [e] { return e->connection(); });
  add0("get_settings", [e] { return get_settings(*e); });
  add0("set_dual_auto", [e] { return set_dual_auto(*e); });
  add0("one_click_wifi", [e] { return one_click_wifi(*e); });
  add0("auto_connect", [e] { return auto_connect(*e); });
  add0("live", [e] { return e->live(); });
  add0("stop_benchmark", [e] { return e->stop_benchmark(); });
  add0("force_stop", [e] { return e->force_stop(); });
  add0("status", [e] { return to_record(e->status()); });
  add0("result", [e] { return e->get_result(); });
  add0("history_list", [e] { return e->history_list(); });
  add0("history_folder", [e] { return e->history_folder(); });

  auto add1 = [&t](const std::string& op, std::function<Record(const Record&)> call) {
    t[op] = [op, call = std::move(call)](const Record& a) {
      ApiArgs args(op, a, 1, 1);
      return call(args.at(0));
    };
  };
  add1("set_dual", [e](const Record& value) { return set_dual(*e, value); });
  add1("connect_wifi", [e](const Record& addr) { return connect_wifi(*e, addr); });
  add1("export_csv", [e](const Record& path) { return e->export_csv(path); });
  add1("history_image", [e](const Record& hid) { return e->history_image(hid); });
  add1("history_record", [e](const Record& hid) { return e->history_record(hid); });
  add1("history_delete", [e](const Record& hid) { return e->history_delete(hid); });

  t["connect"] = [e](const Record& a) {
    ApiArgs args("connect", a, 1, 1);
    return e->connect(args.text(0));
  };
  t["pair_wifi"] = [e](const Record& a) {
    ApiArgs args("pair_wifi", a, 2, 2);
    return pair_wifi(*e, args.at(0), args.at(1));
  };
  t["start_benchmark"] = [e](const Record& a) {
    ApiArgs args("start_benchmark", a, 0, 3);
    return e->start_benchmark(args.any(0, 0), args.truth(1, true), args.text_or(2, "perfetto"));
  };
  t["mark"] = [e](const Record& a) {
    ApiArgs args("mark", a, 1, 1);
    return e->mark(args.text(0));
  };
  t["set_run_options"] = [e](const Record& a) {
    ApiArgs args("set_run_options", a, 2, 2);
    return set_run_options(*e, args.at(0), args.at(1));
  };
  t["compare_runs"] = [e](const Record& a) {
    ApiArgs args("compare_runs", a, 2, 2);
    return e->compare_runs(args.text(0), args.text(1));
  };
  t["frame_range"] = [e](const Record& a) {
    ApiArgs args("frame_range", a, 4, 4);
    return e->frame_range(args.at(0), args.at(1), args.at(2), args.at(3));
  };
  t["frame_stats"] = [e](const Record& a) {
    ApiArgs args("frame_stats", a, 3, 3);
    return e->frame_stats(args.at(0), args.at(1), args.at(2));
  };
  t["export_frames_csv"] = [e](const Record& a) {
    ApiArgs args("export_frames_csv", a, 0, 2);
    return e->export_frames_csv(args.any(0, nullptr), args.any(1, ""));
  };
  t["render_report"] = [e](const Record& a) {
    ApiArgs args("render_report", a, 0, 1);
    return e->render_report(args.truth(0, true));
  };
  return t;
}

}  // namespace corvane
