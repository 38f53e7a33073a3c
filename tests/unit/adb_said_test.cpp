#include "core/adb_said.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "fixture.h"

namespace corvane {
namespace {

using testing::phone_fixture;

// adb's answer in a published capture: its last line (the ones before are the user's prompts).
std::string last_line(const std::string& capture) {
  const auto all = lines(capture);
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (!trim(*it).empty()) return std::string(trim(*it));
  return {};
}

TEST(AdbSaid, PublishedConnectAndPairAnswers) {
  struct Case { const char* file; const char* want; };
  for (const auto& c : {
           Case{"github-wxread-issue4-mac-failed-to-connect-refused.txt",
                "无法连接 127.0.0.1:7555：手机没有在这个端口等待连接（请确认地址和端口，或先用 USB 开启 WiFi 调试）"},
           Case{"github-scrcpy-issue871-cannot-connect-10061-english.txt",
                "无法连接 192.168.0.5:5555：手机没有在这个端口等待连接（请确认地址和端口，或先用 USB 开启 WiFi 调试）"},
           // Another tool's noise ahead of adb's words on the same line.
           Case{"github-ADB-Wi-Fi-issue9-windows-10060-timeout.txt",
                "无法连接 192.168.31.106:5555：手机没有回应（请确认手机和电脑在同一网络）"},
           Case{"github-termux-packages-issue24984-pair-protocol-fault.txt",
                "与手机的通信中断（adb protocol fault），请重试"},
       })
    EXPECT_EQ(adb_said_in_chinese(last_line(phone_fixture(c.file))), c.want) << c.file;
}

TEST(AdbSaid, KnownFormsOfConnectPairAndRefusals) {
  struct Case { const char* text; std::optional<std::string> want; };
  for (const auto& c : {
           Case{"connected to 127.0.0.2:37123", "已连接 127.0.0.2:37123"},
           Case{"already connected to 192.0.2.7:5555", "已经连接 192.0.2.7:5555"},
           Case{"connected to adb-R5CT-abc123._adb-tls-connect._tcp", "已连接 adb-R5CT-abc123._adb-tls-connect._tcp"},
           Case{"failed to connect to adb-R5CT-abc123._adb-tls-connect._tcp",
                "无法连接 adb-R5CT-abc123._adb-tls-connect._tcp"},
           Case{"failed to connect to '192.0.2.7:5555': Connection timed out",
                "无法连接 192.0.2.7:5555：手机没有回应（请确认手机和电脑在同一网络）"},
           Case{"failed to connect to '192.0.2.7:5555': No route to host",
                "无法连接 192.0.2.7:5555：找不到这个地址（请确认手机和电脑在同一网络）"},
           // A Winsock text in another language: its error number still tells why.
           Case{"cannot connect to 192.0.2.7:5555: Der blev ikke oprettet forbindelse. (10061)",
                "无法连接 192.0.2.7:5555：手机没有在这个端口等待连接（请确认地址和端口，或先用 USB 开启 WiFi 调试）"},
           Case{"cannot connect to 192.0.2.7:5555: something new (10099)", "无法连接 192.0.2.7:5555"},
           Case{"failed to authenticate to 192.0.2.7:5555",
                "无法连接 192.0.2.7:5555：手机没有允许这台电脑调试（请在手机上确认授权后重试）"},
           Case{"Successfully paired to 127.0.0.2:41234 [guid=adb-R5CW-x1y2z3]",
                "配对成功：127.0.0.2:41234（手机会随后出现在设备列表中）"},
           Case{"Failed: Wrong password or connection was dropped.", "配对失败：配对码不对，或配对窗口已关闭"},
           Case{"Failed: Unable to start pairing client.",
                "配对失败：连不上配对地址（请核对手机「使用配对码配对」窗口中的地址和端口，并保持该窗口打开）"},
           Case{"Failed to parse address for pairing: bad port number 'x' in '127.0.0.2:x'", "配对地址格式错误：应为 IP:端口"},
           Case{"no host in ':5555'", "地址缺少 IP"},
           Case{"bad port number '99999' in '127.0.0.2:99999'", "端口格式错误"},
           Case{"timeout", "adb 在限定时间内没有回应"},
           Case{"adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set", "请在手机上允许 USB 调试"},
           Case{"adb: device offline", "手机已离线"},
           Case{"adb.exe: more than one device/emulator", "连接了多台手机，请先选择一台"},
           // The server's notices ahead of the answer on the same stream.
           Case{"* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
                "Failed: Wrong password or connection was dropped.",
                "配对失败：配对码不对，或配对窗口已关闭"},
           // Unknown words stay adb's own.
           Case{"restarting in TCP mode port: 5555", std::nullopt},
           Case{"", std::nullopt},
           Case{"* daemon started successfully", std::nullopt},
       })
    EXPECT_EQ(adb_said_in_chinese(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvane
