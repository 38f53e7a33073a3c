/*
 * Keeps running the tool apart from reading its answer, so the readers work on plain text without
 * a phone. connect_wifi and pair_wifi need both the exit status and the right words, while
 * enable_tcpip goes by the reply's status alone. Nothing is remembered between calls.
 */
#include "core/wifi.h"

#include <regex>

#include "base/text.h"

namespace corvane {

bool wifi_connect_succeeded(int code, std::string_view text) {
  if (code != 0) return false;
  const auto low = to_lower(text);
  if (!contains(low, "connected to")) return false;
  // This decides replies that hold both phrases; "failed to connect to" alone already lacks
  // "connected to".
  for (const char* bad : {"failed", "cannot", "unable"})
    if (contains(low, bad)) return false;
  return true;
}

bool wifi_pair_succeeded(int code, std::string_view text) {
  return code == 0 && contains(to_lower(text), "successfully paired");
}

std::optional<std::string> parse_wifi_ip(std::string_view text) {
  // White space must follow "inet" directly, so an "inet6" line does not match. A prefix length
  // such as /24 stays outside the group.
  static const std::regex inet(R"(inet\s+(\d+\.\d+\.\d+\.\d+))");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(text.begin(), text.end(), m, inet)) return m[1].str();
  return std::nullopt;
}

std::vector<MdnsService> parse_mdns_services(std::string_view text) {
  std::vector<MdnsService> services;
  for (const auto raw : lines(text)) {
    const auto line = trim(raw);
    if (!contains(line, "_adb-tls-connect._tcp")) continue;
    const auto fields = split_ws(line);
    // With a single field, the name and the address would be the same word.
    if (fields.size() < 2) continue;
    services.push_back({std::string(fields.front()), std::string(fields.back())});
  }
  return services;
}

// The tool's text comes back on failure too, so a caller can show the reason.
std::pair<bool, std::string> connect_wifi(const Adb& adb, const std::string& host, int port) {
  const auto reply = adb.run({"connect", host + ":" + std::to_string(port)}, 25);
  std::string said(trim(reply.text));
  return {wifi_connect_succeeded(reply.exit_code, said), said};
}

std::optional<std::string> wifi_ip(const Adb& adb) {
  return parse_wifi_ip(adb.out("ip -4 addr show wlan0 2>/dev/null | grep inet"));
}

std::pair<bool, std::string> enable_tcpip(const Adb& adb, int port) {
  const auto reply = adb.run({"tcpip", std::to_string(port)}, 30);
  return {reply.ok(), std::string(trim(reply.text))};
}

std::vector<MdnsService> mdns_services(const Adb& adb) {
  const auto reply = adb.run({"mdns", "services"}, 20);
  // Error text is never parsed, but a caller cannot tell a failure from an empty list.
  if (!reply.ok()) return {};
  return parse_mdns_services(reply.text);
}

std::pair<bool, std::string> pair_wifi(const Adb& adb, const std::string& address, const std::string& code) {
  const auto reply = adb.run({"pair", address, code}, 60);
  std::string said(trim(reply.text));
  return {wifi_pair_succeeded(reply.exit_code, said), said};
}

}  // namespace corvane
