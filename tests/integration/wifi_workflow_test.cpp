// The Wi-Fi workflows against the simulated phone, whose Wi-Fi addresses are loopback
// addresses: typed address, pairing, one-click switch, reconnection, mDNS discovery and the
// two settings operations.
#include "app/engine/engine_wifi.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/settings.h"
#include "base/log.h"
#include "core/metrics.h"
#include "engine_sim.h"

namespace corvane {
namespace {

// Phones are described with designated initializers that name only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// One phone that the simulated adb can reach over Wi-Fi.
struct PhoneSpec {
  std::string state = "device";
  std::string ip = "127.0.0.2";
  int tcpip_port = 5555;  // 0: adbd does not listen until `adb tcpip`
  bool wireless_debugging = false;
  std::string mdns_name;
  int pairing_port = 0;
  std::string pairing_code;
};

class WifiWorkflow : public ::testing::Test {
 protected:
  // A fresh simulated phone (with its own HOME and TMPDIR) and an engine on it.
  Engine& start(const PhoneSpec& p) {
    engine_.reset();
    Record wifi = {{"ip", p.ip}, {"tcpip_port", p.tcpip_port}, {"wireless_debugging", p.wireless_debugging}};
    if (!p.mdns_name.empty()) wifi["mdns_name"] = p.mdns_name;
    if (p.pairing_port) {
      wifi["pairing_port"] = p.pairing_port;
      wifi["pairing_code"] = p.pairing_code;
      wifi["tls_port"] = 37001;
    }
    Record device = {{"serial", "38071FDJH00A7K"}, {"state", p.state}, {"android", 15},
                     {"props", {{"ro.product.model", "Pixel 8"}}}, {"wifi", wifi}};
    phone_.reset();
    phone_.emplace(test::Scenario{{{"name", "wifi"}, {"host", "linux"}, {"devices", Record::array({device})}}});
    EngineConfig config;
    config.adb_tool = (test::build_dir() / "phone_sim" / "adb").string();
    engine_ = std::make_unique<Engine>(config);
    return *engine_;
  }

  static bool lists(const Record& devices, const std::string& serial) {
    for (const auto& d : devices)
      if (d.value("serial", "") == serial && d.value("state", "") == "device") return true;
    return false;
  }

  std::optional<test::SimPhone> phone_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(WifiWorkflow, TypedAddresses) {
  Engine& e = start({});
  // adb's words stay the message; their Chinese reading comes beside them.
  struct Case { Record addr; bool ok; std::string message; bool ran_tool; Record zh = nullptr; };
  for (const auto& c : {
           Case{"127.0.0.2", true, "connected to 127.0.0.2:5555", true, "已连接 127.0.0.2:5555"},
           Case{" 127.0.0.2:5555 ", true, "already connected to 127.0.0.2:5555", true, "已经连接 127.0.0.2:5555"},
           Case{"127.0.0.9", false, "failed to connect to '127.0.0.9:5555': Connection refused", true,
                "无法连接 127.0.0.9:5555：手机没有在这个端口等待连接（请确认地址和端口，或先用 USB 开启 WiFi 调试）"},
           Case{"   ", false, "请输入 IP:端口", false},
           Case{nullptr, false, "请输入 IP:端口", false},
           Case{"127.0.0.2:abc", false, "端口格式错误", false},
           Case{"127.0.0.2:", false, "端口格式错误", false},
       }) {
    const Record r = connect_wifi(e, c.addr);
    EXPECT_EQ(r["ok"], c.ok) << c.addr;
    EXPECT_EQ(r["message"], c.message) << c.addr;
    EXPECT_EQ(r.contains("devices"), c.ran_tool) << c.addr;
    EXPECT_EQ(r.contains("message_zh") ? r["message_zh"] : Record(), c.zh) << c.addr;
  }
  // A typed address is neither saved nor made the target.
  EXPECT_FALSE(load_cfg().contains("addr"));
  EXPECT_EQ(e.adb().serial(), "");
  EXPECT_TRUE(lists(connect_wifi(e, "127.0.0.2")["devices"], "127.0.0.2:5555"));
}

// The phone answers its serial number over Wi-Fi: its USB and Wi-Fi transports are one phone,
// asked once per transport.
TEST_F(WifiWorkflow, PhonesGroupTheTransportsOfOnePhone) {
  Engine& e = start({});
  ASSERT_EQ(connect_wifi(e, "127.0.0.2")["ok"], true);
  const auto log = test::build_dir() / "wifi_phones_commands.log";
  fs::remove(log);
  setenv("PHONE_SIM_LOG", log.c_str(), 1);
  Record phones;
  for (int i = 0; i < 2; ++i) phones = e.phones();
  unsetenv("PHONE_SIM_LOG");
  ASSERT_EQ(phones.size(), 1u) << phones;
  EXPECT_EQ(phones[0]["id"], "38071FDJH00A7K");
  EXPECT_EQ(phones[0]["model"], "Pixel 8");
  EXPECT_EQ(phones[0]["pick"], "38071FDJH00A7K");
  ASSERT_EQ(phones[0]["links"].size(), 2u);
  EXPECT_EQ(phones[0]["links"][1]["serial"], "127.0.0.2:5555");
  EXPECT_EQ(phones[0]["links"][1]["kind"], "wifi");
  const std::string commands = test::read_text(log);
  EXPECT_EQ(commands, "-\tdevices -l\n127.0.0.2:5555\t-s 127.0.0.2:5555 shell getprop ro.serialno\n-\tdevices -l\n");
  fs::remove(log);
}

TEST_F(WifiWorkflow, PairingNeverLogsTheCodeOrAddress) {
  Engine& e = start({.state = "unauthorized", .ip = "127.0.0.5", .tcpip_port = 0, .wireless_debugging = true,
                     .mdns_name = "adb-38071FDJH00A7K-AbCdEf", .pairing_port = 37100, .pairing_code = "482913"});
  struct Case { Record addr, code; bool ok; std::string message; Record zh = nullptr; };
  for (const auto& c : {
           Case{"", "482913", false, "请填写配对地址和配对码"},
           Case{"127.0.0.5:37100", nullptr, false, "请填写配对地址和配对码"},
           // adb prints this failure on standard output only and exits 1.
           Case{"127.0.0.5:37100", " 111111 ", false, "Failed: Wrong password or connection was dropped.",
                "配对失败：配对码不对，或配对窗口已关闭"},
           Case{" 127.0.0.5:37100", 482913, true, "Successfully paired to 127.0.0.5:37100 [guid=adb-38071FDJH00A7K-AbCdEf]",
                "配对成功：127.0.0.5:37100（手机会随后出现在设备列表中）"},
       }) {
    const Record r = pair_wifi(e, c.addr, c.code);
    EXPECT_EQ(r["ok"], c.ok) << c.addr << " " << c.code;
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r.contains("message_zh") ? r["message_zh"] : Record(), c.zh);
    EXPECT_EQ(r.contains("devices"), c.message.rfind("请", 0) == std::string::npos);
  }
  // Pairing does not connect; a paired phone is found by mDNS at the next reconnection,
  // connected by its address, which is saved.
  EXPECT_EQ(e.adb().serial(), "");
  const Record info = auto_connect(e);
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_EQ(info["serial"], "127.0.0.5:37001");
  const auto cfg = load_cfg();
  EXPECT_EQ(cfg["addr"], "127.0.0.5");
  EXPECT_EQ(cfg["port"], 37001);

  const std::string logged = test::read_text(log_path());
  for (const char* secret : {"482913", "111111", "37100"}) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(WifiWorkflow, OneClickSwitchesTheUsbPhoneAndKeepsOtherSettings) {
  Engine& e = start({.tcpip_port = 0});
  save_cfg(Record{{"dual_cell", true}, {"ft", {{"X1", true}}}});
  const Record r = one_click_wifi(e);
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["message"], "已连接 127.0.0.2:5555（可拔掉 USB）");
  EXPECT_EQ(r["info"]["serial"], "127.0.0.2:5555");
  EXPECT_EQ(r["info"]["model"], "Pixel 8");
  EXPECT_EQ(e.adb().serial(), "127.0.0.2:5555");
  EXPECT_EQ(load_cfg(), (Record{{"dual_cell", true}, {"ft", {{"X1", true}}}, {"addr", "127.0.0.2"}, {"port", 5555}}));
  EXPECT_NE(test::read_text(log_path()).find("tcpip: True restarting in TCP mode port: 5555"), std::string::npos);
}

// The phone is connected even when its address cannot be kept: the answer says both.
TEST_F(WifiWorkflow, OneClickTellsOfAnAddressThatCannotBeSaved) {
  Engine& e = start({.tcpip_port = 0});
  fs::remove(settings_path());
  fs::create_directory(settings_path());
  const Record r = one_click_wifi(e);
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["message"], "已连接 127.0.0.2:5555（可拔掉 USB）（设置未能保存：无法写入 " + path_text(settings_path()) +
                              "，下次需重新连接）");
  EXPECT_EQ(e.adb().serial(), "127.0.0.2:5555");
}

TEST_F(WifiWorkflow, OneClickAnswers) {
  struct Case {
    const char* name;
    PhoneSpec phone;
    Record settings;
    bool ok;
    std::string message;
    std::string target;
  };
  const std::vector<Case> cases{
      {"usb phone without wifi", {.ip = ""}, Record::object(), false, "手机未连 WiFi 或读不到 IP", ""},
      {"saved address without a port", {.state = "unauthorized"}, {{"addr", "127.0.0.2"}}, true, "已重连 127.0.0.2",
       "127.0.0.2:5555"},
      {"saved address not answering, nothing advertised", {.state = "unauthorized"}, {{"addr", "127.0.0.9"}}, false,
       "没找到设备：先用 USB 连一次，或打开无线调试并配对", ""},
      {"found by mDNS", {.state = "unauthorized", .ip = "127.0.0.5", .tcpip_port = 0, .wireless_debugging = true,
                         .mdns_name = "adb-38071FDJH00A7K-AbCdEf"},
       Record::object(), true, "已发现并连接 127.0.0.5:37000", "127.0.0.5:37000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine& e = start(c.phone);
    save_cfg(c.settings);
    const Record r = one_click_wifi(e);
    EXPECT_EQ(r["ok"], c.ok) << r;
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r.contains("info"), c.ok);
    EXPECT_EQ(e.adb().serial(), c.target);
  }
}

TEST_F(WifiWorkflow, ReconnectionAtStart) {
  // Nothing to reach: absent, and the failed saved address is logged.
  Engine& e = start({.state = "unauthorized", .tcpip_port = 0});
  save_cfg(Record{{"addr", "127.0.0.9"}, {"port", 5555}});
  EXPECT_TRUE(auto_connect(e).is_null());
  EXPECT_NE(test::read_text(log_path()).find("auto reconnect 127.0.0.9 failed, trying mDNS"), std::string::npos);
  EXPECT_EQ(load_cfg()["addr"], "127.0.0.9");  // a failed connection never clears it

  // A Wi-Fi phone already listed is taken as it is, without saving anything.
  Engine& e2 = start({});
  save_cfg(Record::object());
  ASSERT_EQ(connect_wifi(e2, "127.0.0.2")["ok"], true);
  const Record info = auto_connect(e2);
  EXPECT_EQ(info["serial"], "127.0.0.2:5555");
  EXPECT_EQ(info["android"], "15");
  EXPECT_EQ(load_cfg(), Record::object());
}

// The settings as get_settings answers them: dual_cell, then the run's length and source.
Record settings_reply(Record dual, Record seconds = nullptr, Record mode = nullptr) {
  return Record{{"dual_cell", std::move(dual)}, {"run_seconds", std::move(seconds)}, {"run_mode", std::move(mode)}};
}

TEST_F(WifiWorkflow, DualCellSetting) {
  Engine& e = start({});
  save_cfg(Record{{"addr", "127.0.0.2"}});
  EXPECT_EQ(get_settings(e), settings_reply(nullptr));
  struct Case { Record value; bool want; };
  for (const auto& c : {Case{true, true}, Case{false, false}, Case{1, true}, Case{0, false}, Case{"", false},
                        Case{"x", true}, Case{nullptr, false}}) {
    EXPECT_EQ(set_dual(e, c.value), (Record{{"ok", true}, {"dual", c.want}})) << c.value;
    EXPECT_EQ(get_settings(e), settings_reply(c.want));
    EXPECT_EQ(e.metrics()->dual(), std::optional<bool>(c.want));
  }
  EXPECT_EQ(load_cfg()["addr"], "127.0.0.2");

  // Back to automatic: stored as null, the reader decides from the phone again, and a reader
  // made at the next connect reads it so too.
  EXPECT_EQ(set_dual(e, true)["ok"], true);
  EXPECT_EQ(set_dual_auto(e), (Record{{"ok", true}, {"dual", nullptr}}));
  EXPECT_EQ(get_settings(e), settings_reply(nullptr));
  EXPECT_EQ(e.metrics()->dual(), std::nullopt);
  EXPECT_EQ(load_cfg(), (Record{{"addr", "127.0.0.2"}, {"dual_cell", nullptr}}));
  e.connect("127.0.0.2:5555");
  EXPECT_EQ(e.metrics()->dual(), std::nullopt);

  // A document that cannot be written: the toggle says so and takes no effect.
  EXPECT_EQ(set_dual(e, false)["ok"], true);
  fs::remove(settings_path());
  fs::create_directory(settings_path());
  const Record unsaved{{"ok", false}, {"message", "设置未能保存：无法写入 " + path_text(settings_path())}};
  EXPECT_EQ(set_dual(e, true), unsaved);
  EXPECT_EQ(set_dual_auto(e), unsaved);
  EXPECT_EQ(e.metrics()->dual(), std::optional<bool>(false));
  EXPECT_EQ(set_run_options(e, 30, "quick"), unsaved);
}

// The run's length and source are kept in the settings document after its other keys, for
// the page's next start; values the page cannot have chosen are refused and change nothing.
TEST_F(WifiWorkflow, RunLengthAndSourceSettings) {
  Engine& e = start({});
  save_cfg(Record{{"dual_cell", true}, {"ft", {{"X", false}}}, {"addr", "127.0.0.2"}, {"port", 5555}});
  EXPECT_EQ(get_settings(e), settings_reply(true));
  EXPECT_EQ(set_run_options(e, 90, "frametimeline"), (Record{{"ok", true}}));
  EXPECT_EQ(get_settings(e), settings_reply(true, 90, "frametimeline"));
  EXPECT_EQ(set_run_options(e, 0, "quick"), (Record{{"ok", true}}));
  EXPECT_EQ(json_line(load_cfg()),
            R"({"dual_cell": true, "ft": {"X": false}, "addr": "127.0.0.2", "port": 5555, "run_seconds": 0, "run_mode": "quick"})");
  for (const auto& [seconds, mode] : std::vector<std::pair<Record, Record>>{
           {-1, "quick"}, {86401, "quick"}, {1.5, "quick"}, {"60", "quick"}, {nullptr, "quick"},
           {60, "fast"}, {60, nullptr}, {60, 1}}) {
    EXPECT_THROW(set_run_options(e, seconds, mode), std::invalid_argument) << seconds << " " << mode;
  }
  EXPECT_EQ(get_settings(e), settings_reply(true, 0, "quick"));
  // Values of the wrong type in the document read as never set.
  save_cfg(Record{{"run_seconds", "60"}, {"run_mode", 3}});
  EXPECT_EQ(get_settings(e), settings_reply(nullptr));
}

}  // namespace
}  // namespace corvane
