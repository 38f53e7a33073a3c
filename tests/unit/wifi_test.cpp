/*
 * Checks how the text that adb prints is read when a phone is connected, paired or looked up over
 * Wi-Fi. The connect and pair checks take an exit status together with the output, while the
 * address and mDNS parsers work on text alone. Each test feeds in sample output and compares the
 * parsed answer.
 */
#include "core/wifi.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(WifiAnswers, ConnectIsReadFromTheTextBecauseTheToolExitsZeroOnFailure) {
  struct Case { int code; const char* text; bool want; };
  // Case is ignored in the success text, but that text alone is not enough: a non-zero status
  // fails it, and so does "but unable to authenticate" after the address.
  for (const auto& c : {
           Case{0, "connected to 192.0.2.7:5555", true},
           Case{0, "already connected to 192.0.2.7:5555", true},
           Case{0, "Connected To adb-ffffffff-asdfghj._adb-tls-connect._tcp", true},
           Case{0, "failed to connect to '127.0.0.1:7555': Connection refused", false},
           Case{0, "cannot connect to 192.168.0.5:5555: No connection could be made because the target "
                   "machine actively refused it. (10061)", false},
           Case{0, "connected to 192.0.2.7:5555 but unable to authenticate", false},
           Case{1, "connected to 192.0.2.7:5555", false},
           Case{-1, "timeout", false},
           Case{0, "no host in ':5555'", false},
           Case{0, "", false},
       })
    EXPECT_EQ(wifi_connect_succeeded(c.code, c.text), c.want) << c.code << " " << c.text;
}

TEST(WifiAnswers, PairingNeedsStatusZeroAndTheSuccessText) {
  struct Case { int code; const char* text; bool want; };
  // The second and third cases each satisfy just one of the two conditions, so dropping either
  // check would make a case fail.
  for (const auto& c : {
           Case{0, "Successfully paired to 192.0.2.7:37019 [guid=adb-R5CT-abc]", true},
           Case{1, "Successfully paired to 192.0.2.7:37019 [guid=adb-R5CT-abc]", false},
           Case{0, "Failed: Unable to start pairing client.", false},
           Case{1, "error: protocol fault (couldn't read status message): Success", false},
       })
    EXPECT_EQ(wifi_pair_succeeded(c.code, c.text), c.want) << c.code << " " << c.text;
}

TEST(WifiAnswers, WifiAddressIsTheFirstInetAddress) {
  struct Case { const char* text; std::optional<std::string> want; };
  for (const auto& c : {
           Case{"    inet 192.168.1.23/24 brd 192.168.1.255 scope global wlan0", "192.168.1.23"},
           Case{"inet\t10.0.0.5/8 scope global wlan0\n    inet 10.0.0.6/8 scope global secondary wlan0",
                "10.0.0.5"},
           Case{"    inet6 fe80::1/64 scope link", std::nullopt},
           Case{"inet addr unknown", std::nullopt},
           Case{"", std::nullopt},
       })
    EXPECT_EQ(parse_wifi_ip(c.text), c.want) << c.text;
}

TEST(WifiAnswers, MdnsListingKeepsOnlyTlsConnectServicesWithAName) {
  // The sample mixes spaces, tabs, a CRLF ending and a last line with no line end; none of these
  // may leak into a name or address.
  const char* listing =
      "List of discovered mdns services\n"
      "adb-ffffffff-asdfghj    _adb-tls-connect._tcp   192.168.1.2:6666\r\n"
      "adb-ffffffff-asdfghj    _adb-tls-pairing._tcp   192.168.1.2:37019\n"
      "  _adb-tls-connect._tcp  \n"
      "adb-R5CT-xyz\t_adb-tls-connect._tcp\t192.0.2.7:41235";
  // The header, the pairing service and the nameless entry drop out, and the rest keep their
  // listed order with the port still attached.
  const std::vector<MdnsService> want{{"adb-ffffffff-asdfghj", "192.168.1.2:6666"},
                                      {"adb-R5CT-xyz", "192.0.2.7:41235"}};
  EXPECT_EQ(parse_mdns_services(listing), want);
  EXPECT_TRUE(parse_mdns_services("List of discovered mdns services\n").empty());
}

}  // namespace
}  // namespace corvane
