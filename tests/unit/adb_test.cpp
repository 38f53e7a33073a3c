#include "core/adb.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "fake_clock.h"
#include "fake_phone.h"
#include "fixture.h"

namespace corvane {
namespace {

using Status = ProcessResult::Status;

using testing::FakePhone;
using testing::phone_fixture;

DeviceEntry entry(std::string serial, std::string state, std::string model = "", std::string device = "",
                  std::string transport = "") {
  return {std::move(serial), std::move(state), std::move(model), std::move(device), std::move(transport)};
}

TEST(DeviceList, PublishedListings) {
  struct Case {
    const char* file;
    std::vector<DeviceEntry> want;
  };
  const Case cases[] = {
      {"aosp-commit-2ca3e6b-devices-l-qualifiers.txt",
       {entry("016B75D60A0060XX", "device", "Galaxy_Nexus", "toro"),
        entry("3731B535FAC200XX", "device", "Nexus_S", "crespo"), entry("01498B1F020150XX", "device")}},
      {"github-scrcpy-issue6248-nothing-phone2.txt",
       {entry("192.168.1.113:39243", "device", "A065", "Pong", "82"),
        entry("adb-fc29a614-i3szUK._adb-tls-connect._tcp", "device", "A065", "Pong", "74")}},
      {"github-budtmo-docker-android-issue264-offline.txt", {entry("120.27.71.160:5555", "offline")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_devices(phone_fixture(c.file)), c.want) << c.file;

  // Published without the heading line: the first line is dropped whatever it holds.
  const auto k40 = phone_fixture("github-cocool97-adb_client-pr94.txt");
  EXPECT_TRUE(parse_devices(k40).empty());
  EXPECT_EQ(parse_devices("List of devices attached\n" + k40),
            (std::vector{entry("n311r05e", "device", "M2012K11AC", "alioth", "58")}));
  EXPECT_EQ(parse_devices("List of devices attached\n" +
                          phone_fixture("github-session-note-pixel6a-unauthorized-macos.txt")),
            (std::vector{entry("27211JEGR06194", "unauthorized", "", "", "1")}));
}

TEST(DeviceList, SurprisingLines) {
  struct Case {
    const char* text;
    std::vector<DeviceEntry> want;
  };
  const Case cases[] = {
      {"List of devices attached\n", {}},
      {"List of devices attached\n* daemon started successfully\n\n", {}},
      {"", {}},
      {"List of devices attached\nlonely\n", {}},
      {"List of devices attached\r\nR5CT1 device model:A model:B transport_id:3\r\n\r\n",
       {entry("R5CT1", "device", "B", "", "3")}},
      // Wireless-debugging service names hold blanks and parentheses.
      {"List of devices attached\nadb-1A2B3C4D-xYz123 (2)._adb-tls-connect._tcp device product:p model:M "
       "device:d transport_id:7\n",
       {entry("adb-1A2B3C4D-xYz123 (2)._adb-tls-connect._tcp", "device", "M", "d", "7")}},
      {"List of devices attached\nmy device (2)._adb-tls-connect._tcp offline transport_id:9\n",
       {entry("my device (2)._adb-tls-connect._tcp", "offline", "", "", "9")}},
      {"List of devices attached\n0123456789ABCDEF       no permissions (user in plugdev group; are your "
       "udev rules wrong?); see [http://developer.android.com/tools/device.html] usb:1-1 transport_id:2\n",
       {entry("0123456789ABCDEF",
              "no permissions (user in plugdev group; are your udev rules wrong?); see "
              "[http://developer.android.com/tools/device.html]",
              "", "", "2")}},
      // A state adb does not know yet is the second field.
      {"List of devices attached\nSER1 newstate model:X\n", {entry("SER1", "newstate", "X")}},
      {"* daemon not running; starting now at tcp:5037\nList of devices attached\nS1\tdevice\n",
       {entry("S1", "device")}},
      {"List of devices attached\n\xff\xfe garbage \x01\n", {entry("\xff\xfe", "garbage")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_devices(c.text), c.want) << c.text;
}

TEST(RefreshParsers, ActivePatternsInOrder) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const auto s23 = phone_fixture("github-Root-My-Galaxy-issue419-s23-sm-s911b.txt");
  const auto mode_line = s23.substr(s23.find("mActiveSfDisplayMode"));
  EXPECT_EQ(parse_active_refresh(mode_line), 120.00001);
  const Case cases[] = {
      {"mActiveSfDisplayMode=DisplayMode{id=0, width=1080, height=2400, xDpi=409.432, yDpi=411.891, "
       "refreshRate=120.00001, appVsyncOffsetNanos=1000000, presentationDeadlineNanos=7333333, group=0}",
       120.00001},
      {"activeMode={id=0, hwcId=0, width=2560, height=1600, refreshRate=60.00fps, dpiX=320.00}", 60.0},
      {"vsyncRate=500.0 fps=90.0", std::nullopt},  // the first pattern found decides alone
      {"x fps=90.0,", 90.0},
      {"peakRefreshRate=144 vsyncRate=20", std::nullopt},
      {"peakRefreshRate=144 fps=60", 144.0},
      {"fps=60.0.1", std::nullopt},
      {"fps=. refreshRate=60", std::nullopt},
      {"fps=, fps=72", 72.0},
      {"activeMode=60.00 Hz (60.00 Hz)", std::nullopt},
      {"fps=30", 30.0},
      {"fps=300", 300.0},
      {"fps=29.99", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_active_refresh(c.text), c.want) << c.text;
}

TEST(RefreshParsers, ClockedRefresh) {
  const struct {
    const char* text;
    std::optional<ClockedRefresh> want;
  } cases[] = {
      {"273650.12 1203846.50\n    mActiveSfDisplayMode=DisplayMode{id=1, width=1080, height=2400, "
       "peakRefreshRate=60.0, vsyncRate=60.0}",
       ClockedRefresh{273650120000000, 60.0}},
      {"12.5 40.1\nactiveMode={id=0, hwcId=0, width=2560, height=1600, refreshRate=90.00fps}",
       ClockedRefresh{12500000000, 90.0}},
      {"273650.12 1203846.50", std::nullopt},                    // no mode line
      {"273650.12 1203846.50\nactiveModeId=2", std::nullopt},   // a mode line without a rate
      {"\nrefreshRate=60.0", std::nullopt},                      // no uptime
      {"-1.0 2.0\nrefreshRate=60.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_clocked_refresh(c.text), c.want) << c.text;
}

TEST(RefreshParsers, PeakPiecesAndFps) {
  EXPECT_EQ(parse_peak_pieces("120.0"), 120.0);
  EXPECT_EQ(parse_peak_pieces("null"), std::nullopt);
  EXPECT_EQ(parse_peak_pieces(""), std::nullopt);
  const auto s23 = phone_fixture("github-Root-My-Galaxy-issue419-s23-sm-s911b.txt");
  const auto first = s23.substr(0, s23.find('\n'));  // mode id=2 at 60 Hz: 2, 1080, 2340, 428.6 ... skipped
  EXPECT_EQ(parse_peak_pieces(first), 60.000004);
  EXPECT_EQ(parse_peak_pieces("a=1000,b=nan c=inf d=90x e=95"), 95.0);

  EXPECT_EQ(parse_fps_value("Current mode: {id=0, hwcId=0, fps=60.00, width=720}"), 60.0);
  EXPECT_EQ(parse_fps_value("fps=1000}"), 1000.0);  // no range test here
  EXPECT_EQ(parse_fps_value("fps=0,}"), 0.0);
  EXPECT_EQ(parse_fps_value("fps= 90"), 90.0);
  EXPECT_EQ(parse_fps_value("fps=abc"), std::nullopt);
  EXPECT_EQ(parse_fps_value("refresh 90"), std::nullopt);
}

#ifndef _WIN32
// The phone's shell is a POSIX one: the quoted text, run by sh, gives back the text itself.
TEST(ShellQuote, SurvivesThePhoneShell) {
  for (const std::string name :
       {"SurfaceView[com.a.b/com.a.b.Main](BLAST)#0", "it's $HOME `id` \\n \"q\" *", "  two  blanks ",
        "a'b''c", "RequestedLayerState{x}", ""}) {
    const auto r = run_process({"sh", "-c", "printf '%s' " + shell_quote(name)});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, name);
  }
}
#endif

TEST(Bridge, CommandConventions) {
  FakePhone phone;
  phone.on_shell("speak", {{"out", "out\n"}, {"err", "err\n"}});
  phone.on_shell("speak and fail", {{"out", "out\n"}, {"err", "err\n"}, {"code", 3}});
  phone.on_shell("fail with a blank", {{"out", "out\n"}, {"err", " \n"}, {"code", 3}});
  phone.on_shell("odd line ends", {{"out", testing::FakeTool::bytes("a\r\nb\rc\377")}});
  phone.on_shell("padded", {{"out", "  x  \n"}});
  phone.on_shell("say and fail", {{"out", "x\n"}, {"code", 1}});
  phone.on_shell("slow", {{"sleep_s", 5}});
  Adb adb(phone.adb());
  EXPECT_EQ(adb.shell("speak"), (CommandResult{Status::exited, 0, "out\n"}));
  EXPECT_EQ(adb.shell("speak and fail"), (CommandResult{Status::exited, 3, "err\n"}));
  // A failure that explains itself on standard output only keeps that explanation.
  EXPECT_EQ(adb.shell("fail with a blank"), (CommandResult{Status::exited, 3, "out\n"}));
  EXPECT_EQ(adb.shell("odd line ends"), (CommandResult{Status::exited, 0, "a\nb\nc\xEF\xBF\xBD"}));
  EXPECT_EQ(adb.out("padded"), "x");
  EXPECT_EQ(adb.out("say and fail"), "");
  EXPECT_EQ(adb.shell("slow", 0.3), (CommandResult{Status::timed_out, -1, "timeout"}));
  EXPECT_EQ(adb.out("slow", 0.3), "");

  phone.clear_calls();
  adb.shell("true");
  adb.set_serial("adb-X (2)._adb-tls-connect._tcp");
  adb.shell("true");
  adb.run({"devices", "-l"});
  EXPECT_EQ(phone.calls(), (std::vector<std::string>{"shell true", "-s adb-X (2)._adb-tls-connect._tcp shell true",
                                                     "-s adb-X (2)._adb-tls-connect._tcp devices -l"}));
}

// adb's answers for a target phone that is gone, as the Linux, Windows and older tools print
// them, against failures of the phone's own commands that merely mention such words.
TEST(PhoneGone, AdbAnswersForALostPhone) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"adb: device '38071FDJH00A7K' not found\n", "手机已不在 adb 设备列表中"},
      {"error: device '192.168.1.20:5555' not found", "手机已不在 adb 设备列表中"},
      {"adb.exe: no devices/emulators found", "手机已不在 adb 设备列表中"},
      {"adb: device offline", "手机已离线"},
      {"adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set", "手机未授权调试"},
      {"sh: dumpsys: device offline", std::nullopt},
      {"cat: /sys/x: No such file or directory", std::nullopt},
      {"adb: error: failed to stat remote object '/data/x': No such file or directory", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(phone_gone_reason(text), want) << text;

  // The bridge remembers the last answer: a command that reached the phone clears it.
  FakePhone phone;
  phone.on_shell("gone", {{"err", "adb: device offline\n"}, {"code", 1}});
  phone.on_shell("fails on the phone", {{"err", "sh: x: not found\n"}, {"code", 127}});
  Adb adb(phone.adb());
  EXPECT_EQ(adb.gone(), std::nullopt);
  adb.shell("gone");
  EXPECT_EQ(adb.gone(), "手机已离线");
  adb.shell("fails on the phone");
  EXPECT_EQ(adb.gone(), std::nullopt);
}

TEST(Bridge, MissingTool) {
  Adb adb("/nonexistent/corvane/adb");
  EXPECT_EQ(adb.run({"devices"}), (CommandResult{Status::not_found, -1, "adb not found: /nonexistent/corvane/adb"}));
  EXPECT_TRUE(adb.devices().empty());
  EXPECT_EQ(adb.model(), "");
  EXPECT_EQ(adb.sdk(), 0);
  EXPECT_EQ(adb.peak_refresh(), 60.0);
  EXPECT_EQ(adb.active_refresh(), 60.0);
}

TEST(Bridge, DevicesAndProperties) {
  FakePhone phone;
  Adb adb(phone.adb());
  phone.answer("devices", "List of devices attached\nR5CT1    device product:p model:SM_S911B device:dm3q transport_id:4\n");
  EXPECT_EQ(adb.devices(), (std::vector{entry("R5CT1", "device", "SM_S911B", "dm3q", "4")}));
  phone.answer("devices_rc", "1");
  EXPECT_TRUE(adb.devices().empty());

  phone.answer("prop_ro.product.model", "Nothing Phone (1)");
  phone.answer("prop_ro.build.version.release", "15");
  phone.answer("prop_ro.build.version.sdk", " 35 ");
  EXPECT_EQ(adb.model(), "Nothing Phone (1)");
  EXPECT_EQ(adb.android_version(), "15");
  EXPECT_EQ(adb.sdk(), 35);
  for (const char* bad : {"", "35a", "3.5", "99999999999"}) {
    phone.answer("prop_ro.build.version.sdk", bad);
    EXPECT_EQ(adb.sdk(), 0) << bad;
  }
}

TEST(Bridge, ActiveRefreshCachesThreeSeconds) {
  FakePhone phone;
  Adb adb(phone.adb());
  testing::FakeWallClock wall(1000);
  double& now = wall.now;
  phone.answer("display", "mActiveSfDisplayMode=DisplayMode{id=0, refreshRate=120.00001, group=0}\n");
  EXPECT_EQ(adb.active_refresh(), 120.00001);
  phone.clear_calls();
  now += 2.9;
  EXPECT_EQ(adb.active_refresh(), 120.00001);
  EXPECT_TRUE(phone.calls().empty());
  now += 0.1;
  phone.answer("display", "mActiveSfDisplayMode=DisplayMode{id=0, vsyncRate=90.0}\n");
  EXPECT_EQ(adb.active_refresh(), 90.0);
  EXPECT_EQ(phone.calls().size(), 1u);
}

TEST(Bridge, ActiveRefreshFallsThroughCommands) {
  FakePhone phone;
  Adb adb(phone.adb());
  testing::FakeWallClock wall(1000);
  double& now = wall.now;
  // A rejected first pattern moves on to the SurfaceFlinger query.
  phone.answer("display", "mActiveSfDisplayMode=DisplayMode{vsyncRate=500.0, fps=60.0}\n");
  phone.answer("sf_dump", "   activeMode={id=0, fps=90.0, width=1080}\n");
  EXPECT_EQ(adb.active_refresh(), 90.0);

  // Nothing usable: the peak rate stands in, and is cached as the active rate too.
  now += 10;
  phone.forget("display");
  phone.answer("sf_dump", "   activeMode=60.00 Hz (60.00 Hz)\n");
  phone.answer("peak_setting", "144.0\n");
  EXPECT_EQ(adb.active_refresh(), 144.0);
  phone.clear_calls();
  EXPECT_EQ(adb.active_refresh(), 144.0);
  EXPECT_TRUE(phone.calls().empty());
}

TEST(Bridge, PeakRefreshSteps) {
  FakePhone phone;
  Adb adb(phone.adb());
  testing::FakeWallClock wall(1000);
  double& now = wall.now;
  phone.answer("peak_setting", "null\n");
  phone.answer("display", "DisplayMode{id=1, peakRefreshRate=120.00001, vsyncRate=120.00001}\n");
  EXPECT_EQ(adb.peak_refresh(), 120.00001);
  now += 59;
  phone.forget("display");
  EXPECT_EQ(adb.peak_refresh(), 120.00001);  // cached
  now += 1;
  // The SurfaceFlinger step takes any number, without a range test.
  phone.answer("sf_dump", "mActiveSfDisplayMode=DisplayMode{id=0, fps=1000}\n");
  EXPECT_EQ(adb.peak_refresh(), 1000.0);
  now += 60;
  phone.answer("sf_dump", "mActiveSfDisplayMode=DisplayMode{id=0, fps=0,}\n");
  EXPECT_EQ(adb.peak_refresh(), 0.0);
  // A stored 0 counts as nothing stored.
  phone.answer("sf_dump", "nothing here\n");
  EXPECT_EQ(adb.peak_refresh(), 60.0);
}

}  // namespace
}  // namespace corvane
