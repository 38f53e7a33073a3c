#include "app/engine/engine_wifi.h"

#include <algorithm>
#include <limits>

#include "app/settings.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "core/adb_said.h"
#include "core/metrics.h"
#include "core/wifi.h"

namespace corvane {
namespace {

// The wait between the switch to TCP and the connect: the phone's adb daemon restarts in between.
constexpr double TCPIP_SETTLE_S = 3.5;

bool has_colon(std::string_view s) { return s.find(':') != std::string_view::npos; }

// A page argument as text: null is empty, a text stays as it is, a number is written out
// (a pairing code typed as digits may arrive as a number).
std::string arg_text(const Record& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  throw std::invalid_argument("参数须为文本");
}

// The saved Wi-Fi address and port (5555 when the port is missing), or nothing.
std::optional<std::pair<std::string, int>> saved_address() {
  const Settings cfg = load_cfg();
  const auto addr = cfg.find("addr");
  if (addr == cfg.end() || !addr->is_string() || addr->get<std::string>().empty()) return std::nullopt;
  int port = WIFI_PORT;
  if (const auto p = cfg.find("port"); p != cfg.end()) {
    if (p->is_number_integer()) {
      const auto v = p->get<long long>();
      if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) port = static_cast<int>(v);
    } else if (p->is_string()) {
      port = parse_int32(p->get<std::string>()).value_or(WIFI_PORT);
    }
  }
  return std::pair{addr->get<std::string>(), port};
}

// Answers whether the address was stored.
bool save_address(const std::string& host, int port) {
  return update_cfg([&](Settings& cfg) {
    cfg["addr"] = host;
    cfg["port"] = port;
  });
}

std::string serial_of(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// "host:port" split at its last colon, with a port that reads as a whole number.
std::optional<std::pair<std::string, int>> split_host_port(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port = parse_int32(std::string_view(address).substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{address.substr(0, colon), *port};
}

// Tries each phone that advertises wireless debugging; answers the first one that
// connects, with its address text, after saving a numeric address when `save`.
struct Discovered {
  std::string address;
  Record info;
  bool saved = false;  // the address went into the settings
};
std::optional<Discovered> connect_discovered(Engine& e, double timeout_s, bool skip_bad_port) {
  for (const auto& service : mdns_services(e.adb())) {
    // adb exits 0 even when it failed: the text decides.
    const std::string text = e.adb().run({"connect", service.name}, timeout_s).text;
    if (!contains(to_lower(text), "connected to") || !has_colon(service.address)) continue;
    bool saved = false;
    if (const auto hp = split_host_port(service.address)) saved = save_address(hp->first, hp->second);
    else if (skip_bad_port) continue;
    return Discovered{service.address, e.connect(service.address), saved};
  }
  return std::nullopt;
}

Record reply(bool ok, const std::string& message) {
  Record r = Record::object();
  r["ok"] = ok;
  r["message"] = message;
  return r;
}

// A Reply whose message is adb's own text, with its Chinese reading as `message_zh` when adb's
// words are known.
Record reply_of_adb(bool ok, const std::string& said, const std::string& then = {}) {
  Record r = reply(ok, said + then);
  if (const auto zh = adb_said_in_chinese(said)) r["message_zh"] = *zh + then;
  return r;
}

// A connection made whose address could not be kept for the next reconnection says so.
std::string with_unsaved_note(std::string message, bool saved) {
  if (!saved) message += "（" + settings_unsaved_message() + "，下次需重新连接）";
  return message;
}

}  // namespace

bool truth_value(const Record& v) {
  switch (v.type()) {
    case Record::value_t::null: return false;
    case Record::value_t::boolean: return v.get<bool>();
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned: return v.get<long long>() != 0;
    case Record::value_t::number_float: return v.get<double>() != 0.0;
    case Record::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Record::value_t::array:
    case Record::value_t::object: return !v.empty();
    default: return true;
  }
}

Record one_click_wifi(Engine& e) {
  if (e.running()) return refused_during_run();
  Adb& adb = e.adb();
  std::optional<std::string> usb;
  for (const auto& d : e.devices()) {
    const auto serial = d.value("serial", std::string());
    if (d.value("state", std::string()) == "device" && !has_colon(serial)) {
      usb = serial;
      break;
    }
  }

  if (usb) {
    adb.set_serial(*usb);
    const auto ip = wifi_ip(adb);
    if (!ip) {
      adb.set_serial("");
      return reply(false, "手机未连 WiFi 或读不到 IP");
    }
    const auto [tcp_ok, tcp_text] = enable_tcpip(adb, WIFI_PORT);
    log(std::string("tcpip: ") + log_bool(tcp_ok) + " " + tcp_text);
    sleep_seconds(TCPIP_SETTLE_S);
    adb.set_serial("");
    const auto [ok, text] = corvane::connect_wifi(adb, *ip, WIFI_PORT);
    if (!ok) return reply_of_adb(false, text, "；USB 可能已断开，请重插后重试");
    const bool saved = save_address(*ip, WIFI_PORT);
    Record info = e.connect(serial_of(*ip, WIFI_PORT));
    Record r = reply(true, with_unsaved_note("已连接 " + serial_of(*ip, WIFI_PORT) + "（可拔掉 USB）", saved));
    r["info"] = std::move(info);
    return r;
  }

  if (const auto saved = saved_address()) {
    const auto& [host, port] = *saved;
    if (corvane::connect_wifi(adb, host, port).first) {
      Record info = e.connect(serial_of(host, port));
      Record r = reply(true, "已重连 " + host);
      r["info"] = std::move(info);
      return r;
    }
  }

  if (auto found = connect_discovered(e, 20, /*skip_bad_port=*/true)) {
    Record r = reply(true, with_unsaved_note("已发现并连接 " + found->address, found->saved));
    r["info"] = std::move(found->info);
    return r;
  }
  return reply(false, "没找到设备：先用 USB 连一次，或打开无线调试并配对");
}

Record auto_connect(Engine& e) {
  if (e.running()) return refused_during_run();
  for (const auto& d : e.devices()) {
    const auto serial = d.value("serial", std::string());
    if (d.value("state", std::string()) == "device" && has_colon(serial)) return e.connect(serial);
  }
  if (const auto saved = saved_address()) {
    const auto& [host, port] = *saved;
    if (corvane::connect_wifi(e.adb(), host, port).first) return e.connect(serial_of(host, port));
    log("auto reconnect " + host + " failed, trying mDNS");
  }
  if (auto found = connect_discovered(e, 15, /*skip_bad_port=*/false)) return std::move(found->info);
  return nullptr;
}

Record connect_wifi(Engine& e, const Record& addr) {
  if (e.running()) return refused_during_run();
  std::string text(trim(arg_text(addr)));
  if (text.empty()) return reply(false, "请输入 IP:端口");
  if (!has_colon(text)) text += ":" + std::to_string(WIFI_PORT);
  const auto hp = split_host_port(text);
  if (!hp) return reply(false, "端口格式错误");
  const auto [ok, said] = corvane::connect_wifi(e.adb(), hp->first, hp->second);
  Record r = reply_of_adb(ok, said);
  r["devices"] = e.devices();
  return r;
}

Record pair_wifi(Engine& e, const Record& addr, const Record& code) {
  if (e.running()) return refused_during_run();
  const std::string address(trim(arg_text(addr)));
  const std::string pin(trim(arg_text(code)));
  if (address.empty() || pin.empty()) return reply(false, "请填写配对地址和配对码");
  const auto [ok, said] = corvane::pair_wifi(e.adb(), address, pin);
  Record r = reply_of_adb(ok, said);
  r["devices"] = e.devices();
  return r;
}

namespace {

// Stores the dual-cell setting (absent: automatic, kept as null) and sets it on the current
// metrics reader; a setting that could not be stored takes no effect.
Record store_dual(Engine& e, std::optional<bool> dual) {
  const Record value = dual ? Record(*dual) : Record();
  if (!update_cfg([&](Settings& cfg) { cfg["dual_cell"] = value; })) return reply(false, settings_unsaved_message());
  e.metrics()->set_dual(dual);
  Record r = Record::object();
  r["ok"] = true;
  r["dual"] = value;
  return r;
}

const char* const RUN_MODES[] = {"perfetto", "frametimeline", "quick"};

// A stored key of the given type, else null.
Record setting_or_null(const Settings& cfg, const char* key, bool (Record::*is_type)() const noexcept) {
  const auto it = cfg.find(key);
  return it != cfg.end() && ((*it).*is_type)() ? *it : Record();
}

}  // namespace

Record set_dual(Engine& e, const Record& value) { return store_dual(e, truth_value(value)); }

Record set_dual_auto(Engine& e) { return store_dual(e, std::nullopt); }

Record set_run_options(Engine&, const Record& seconds, const Record& mode) {
  if (!seconds.is_number_integer() || seconds.get<long long>() < 0 || seconds.get<long long>() > MAX_RUN_SETTING_S)
    throw std::invalid_argument("时长须为 0 到 86400 的整数秒");
  if (!mode.is_string() || std::find(std::begin(RUN_MODES), std::end(RUN_MODES), mode.get<std::string>()) ==
                               std::end(RUN_MODES))
    throw std::invalid_argument("未知的采集方式");
  if (!update_cfg([&](Settings& cfg) {
        cfg["run_seconds"] = seconds;
        cfg["run_mode"] = mode;
      }))
    return reply(false, settings_unsaved_message());
  return Record{{"ok", true}};
}

Record get_settings(Engine&) {
  const Settings cfg = load_cfg();
  const auto it = cfg.find("dual_cell");
  Record r = Record::object();
  r["dual_cell"] = it == cfg.end() ? Record() : *it;
  r["run_seconds"] = setting_or_null(cfg, "run_seconds", &Record::is_number_integer);
  r["run_mode"] = setting_or_null(cfg, "run_mode", &Record::is_string);
  // A settings file put aside as broken is told to the page once, beside the answer.
  if (auto notice = take_settings_notice(); !notice.empty()) r["notice"] = std::move(notice);
  return r;
}

}  // namespace corvane
