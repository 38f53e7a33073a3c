// The bridge's Wi-Fi commands: connect to an address, read the phone's Wi-Fi address,
// switch the phone's adb daemon to TCP, list phones that advertise wireless debugging
// over mDNS, and pair with a pairing code. Each runs the tool through Adb::run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adb.h"

namespace corvane {

constexpr int WIFI_PORT = 5555;

// One phone advertising wireless debugging: its service name and "host:port".
struct MdnsService {
  std::string name;
  std::string address;
  bool operator==(const MdnsService&) const = default;
};

// Readers of the tool's answers, apart from running it.
//
// `adb connect` exits 0 even when it could not connect (it prints "failed to connect to …"
// or "cannot connect to …"), so success is read from the text: "connected to" without any of
// "failed", "cannot", "unable". "already connected to …" counts as connected.
bool wifi_connect_succeeded(int code, std::string_view text);
// `adb pair` succeeded: exit status 0 and "successfully paired" in the text.
bool wifi_pair_succeeded(int code, std::string_view text);
// The dotted IPv4 address after the first "inet" followed by white space.
std::optional<std::string> parse_wifi_ip(std::string_view text);
// The "_adb-tls-connect._tcp" lines of `adb mdns services`: (first field, last field).
std::vector<MdnsService> parse_mdns_services(std::string_view text);

// "connect host:port", 25 s: (success, trimmed text of the tool).
std::pair<bool, std::string> connect_wifi(const Adb& adb, const std::string& host, int port = WIFI_PORT);
// The target phone's wlan0 IPv4 address, or nothing.
std::optional<std::string> wifi_ip(const Adb& adb);
// "tcpip port", 30 s: (return code is 0, trimmed text).
std::pair<bool, std::string> enable_tcpip(const Adb& adb, int port = WIFI_PORT);
// "mdns services", 20 s; a failed listing gives no services.
std::vector<MdnsService> mdns_services(const Adb& adb);
// "pair address code", 60 s: (success, trimmed text). Neither argument is logged.
std::pair<bool, std::string> pair_wifi(const Adb& adb, const std::string& address, const std::string& code);

}  // namespace corvane
