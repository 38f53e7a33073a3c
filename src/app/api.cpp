/*
 * Connects the page's calls to the engine: a table maps each operation name to a function that
 * takes the arguments as one Record. That function wraps them in Args, which checks their number
 * and, where asked, their type, then calls the Api method, which forwards to the engine. A refusal
 * is a std::invalid_argument whose text starts with the operation's name, and it is thrown before
 * the Api method runs.
 */
#include "app/api.h"

#include <stdexcept>

#include "app/engine.h"
#include "app/engine_wifi.h"

namespace corvane {

Record Api::devices() { return e.devices(); }
// The corvane:: prefix is needed in the forwards to free functions: inside a member, the plain
// name would find Api::set_dual itself.
Record Api::set_dual(const Record& value) { return corvane::set_dual(e, value); }
Record Api::get_settings() { return corvane::get_settings(e); }
Record Api::connect(const std::string& serial) { return e.connect(serial); }
Record Api::one_click_wifi() { return corvane::one_click_wifi(e); }
Record Api::auto_connect() { return corvane::auto_connect(e); }
Record Api::connect_wifi(const Record& addr) { return corvane::connect_wifi(e, addr); }
Record Api::pair_wifi(const Record& addr, const Record& code) { return corvane::pair_wifi(e, addr, code); }
Record Api::live() { return e.live(); }
Record Api::start_benchmark(const Record& seconds, bool use_perfetto, const std::string& mode) {
  return e.start_benchmark(seconds, use_perfetto, mode);
}
Record Api::stop_benchmark() { return e.stop_benchmark(); }
Record Api::force_stop() { return e.force_stop(); }
Record Api::status() { return e.status(); }
Record Api::result() { return e.get_result(); }
Record Api::export_csv(const Record& path) { return e.export_csv(path); }
Record Api::render_report(bool include_low1) { return e.render_report(include_low1); }
Record Api::history_list() { return e.history_list(); }
Record Api::history_image(const Record& hid) { return e.history_image(hid); }
Record Api::history_record(const Record& hid) { return e.history_record(hid); }
Record Api::history_delete(const Record& hid) { return e.history_delete(hid); }
Record Api::history_folder() { return e.history_folder(); }

namespace {

// The page's arguments for one call, with the operation's arity.
class Args {
 public:
  // The count is checked on construction, so later reads of required positions cannot run past the
  // end. One argument for pair_wifi, which needs two, gives "pair_wifi：缺少参数".
  Args(const std::string& op, const Record& args, size_t required, size_t total) : op_(op), args_(args) {
    if (args.size() > total) throw std::invalid_argument(op + "：参数过多");
    if (args.size() < required) throw std::invalid_argument(op + "：缺少参数");
  }
  bool given(size_t i) const { return i < args_.size(); }
  const Record& at(size_t i) const { return args_.at(i); }
  // The fallback stands in only for a missing argument; an explicit null is passed on as null,
  // unlike in text_or.
  Record any(size_t i, Record fallback) const { return given(i) ? args_.at(i) : std::move(fallback); }
  std::string text(size_t i) const {
    // Positions are counted from 1 in the message: connect with the number 5 is refused as
    // "connect：参数 1 须为文本".
    if (!at(i).is_string()) throw std::invalid_argument(op_ + "：参数 " + std::to_string(i + 1) + " 须为文本");
    return at(i).get<std::string>();
  }
  // Accepts a value of any type and leaves its meaning to truth_value.
  bool truth(size_t i, bool fallback) const { return given(i) ? truth_value(at(i)) : fallback; }
  std::string text_or(size_t i, const std::string& fallback) const {
    return given(i) && !at(i).is_null() ? text(i) : fallback;
  }

 private:
  const std::string op_;  // a copy: callers pass a temporary name
  // Only a reference, so the Record must outlive this object; in the table both last for one call.
  const Record& args_;
};

}  // namespace

// The entries keep a reference to api, so it must outlive the table and its copies.
ApiTable api_table(Api& api) {
  ApiTable t;
  auto add0 = [&](const std::string& op, Record (Api::*fn)()) {
    // op and fn are captured by value because they end with the add0 call, while the stored
    // function runs later.
    t[op] = [&api, op, fn](const Record& a) {
      // A temporary made only for its count check: a single argument is already refused.
      Args(op, a, 0, 0);
      return (api.*fn)();
    };
  };
  add0("devices", &Api::devices);
  add0("get_settings", &Api::get_settings);
  add0("one_click_wifi", &Api::one_click_wifi);
  add0("auto_connect", &Api::auto_connect);
  add0("live", &Api::live);
  add0("stop_benchmark", &Api::stop_benchmark);
  add0("force_stop", &Api::force_stop);
  add0("status", &Api::status);
  add0("result", &Api::result);
  add0("history_list", &Api::history_list);
  add0("history_folder", &Api::history_folder);

  auto add1 = [&](const std::string& op, Record (Api::*fn)(const Record&)) {
    // The argument goes on as it came, with no type check here.
    t[op] = [&api, op, fn](const Record& a) {
      Args args(op, a, 1, 1);
      return (api.*fn)(args.at(0));
    };
  };
  add1("set_dual", &Api::set_dual);
  add1("connect_wifi", &Api::connect_wifi);
  add1("export_csv", &Api::export_csv);
  add1("history_image", &Api::history_image);
  add1("history_record", &Api::history_record);
  add1("history_delete", &Api::history_delete);

  t["connect"] = [&api](const Record& a) {
    Args args("connect", a, 1, 1);
    return api.connect(args.text(0));
  };
  t["pair_wifi"] = [&api](const Record& a) {
    Args args("pair_wifi", a, 2, 2);
    return api.pair_wifi(args.at(0), args.at(1));
  };
  t["start_benchmark"] = [&api](const Record& a) {
    Args args("start_benchmark", a, 0, 3);
    // [60] becomes 60, true, "perfetto"; an empty list gives 0 for the seconds, and a null mode
    // also becomes "perfetto".
    return api.start_benchmark(args.any(0, 0), args.truth(1, true), args.text_or(2, "perfetto"));
  };
  t["render_report"] = [&api](const Record& a) {
    Args args("render_report", a, 0, 1);
    return api.render_report(args.truth(0, true));
  };
  return t;
}

}  // namespace corvane
