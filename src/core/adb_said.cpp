#include "core/adb_said.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "core/adb.h"

namespace corvane {
namespace {

// The text after `lead` up to the first of `ends` (or the line's end), quotes dropped.
std::string target_after(std::string_view line, size_t lead_end, std::string_view ends) {
  auto rest = line.substr(lead_end);
  rest = rest.substr(0, rest.find_first_of(ends));
  rest = trim(rest);
  if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') rest = rest.substr(1, rest.size() - 2);
  return std::string(rest);
}

// Why a connection failed, from the system's words that adb passes on: POSIX texts, and the
// Winsock error numbers that stay the same in every language of Windows.
std::string connect_failure_reason(std::string_view line) {
  const auto low = to_lower(line);
  static const std::array<std::pair<std::string_view, std::string_view>, 8> reasons{{
      {"connection refused", "手机没有在这个端口等待连接（请确认地址和端口，或先用 USB 开启 WiFi 调试）"},
      {"(10061)", "手机没有在这个端口等待连接（请确认地址和端口，或先用 USB 开启 WiFi 调试）"},
      {"timed out", "手机没有回应（请确认手机和电脑在同一网络）"},
      {"(10060)", "手机没有回应（请确认手机和电脑在同一网络）"},
      {"no route to host", "找不到这个地址（请确认手机和电脑在同一网络）"},
      {"network is unreachable", "网络不可达"},
      {"(10065)", "找不到这个地址（请确认手机和电脑在同一网络）"},
      {"(10051)", "网络不可达"},
  }};
  for (const auto& [mark, reason] : reasons)
    if (contains(low, mark)) return std::string(reason);
  return {};
}

std::string with_reason(std::string head, const std::string& reason) {
  return reason.empty() ? head : head + "：" + reason;
}

// The reading of one line of adb's text.
std::optional<std::string> line_in_chinese(std::string_view line) {
  const auto low = to_lower(line);
  const auto at = [&](std::string_view lead) { return low.find(lead); };

  if (const auto p = at("already connected to "); p != std::string::npos)
    return "已经连接 " + target_after(line, p + 21, " \t");
  for (const std::string_view lead : {"failed to connect to ", "cannot connect to ", "unable to connect to "}) {
    if (const auto p = at(lead); p != std::string::npos) {
      const auto target = target_after(line, p + lead.size(), " \t");
      // The target ends with a colon before the reason ("'h:p': Connection refused").
      std::string shown = target.ends_with(":") ? target.substr(0, target.size() - 1) : target;
      if (shown.size() >= 2 && shown.front() == '\'' && shown.back() == '\'') shown = shown.substr(1, shown.size() - 2);
      return with_reason("无法连接 " + shown, connect_failure_reason(line));
    }
  }
  if (const auto p = at("failed to authenticate to "); p != std::string::npos)
    return "无法连接 " + target_after(line, p + 26, " \t") + "：手机没有允许这台电脑调试（请在手机上确认授权后重试）";
  if (const auto p = at("connected to "); p != std::string::npos) return "已连接 " + target_after(line, p + 13, " \t");

  if (const auto p = at("successfully paired to "); p != std::string::npos)
    return "配对成功：" + target_after(line, p + 23, " \t[") + "（手机会随后出现在设备列表中）";
  if (contains(low, "wrong password or connection was dropped")) return "配对失败：配对码不对，或配对窗口已关闭";
  if (contains(low, "unable to start pairing client"))
    return "配对失败：连不上配对地址（请核对手机「使用配对码配对」窗口中的地址和端口，并保持该窗口打开）";
  if (contains(low, "failed to parse address for pairing")) return "配对地址格式错误：应为 IP:端口";
  if (contains(low, "protocol fault")) return "与手机的通信中断（adb protocol fault），请重试";

  if (const auto p = at("no host in "); p != std::string::npos) return "地址缺少 IP";
  if (contains(low, "bad port number")) return "端口格式错误";
  if (low == "timeout") return "adb 在限定时间内没有回应";
  if (low.starts_with("adb not found")) return std::string(ADB_MISSING);
  if (contains(low, "more than one device")) return "连接了多台手机，请先选择一台";
  if (contains(low, "device unauthorized")) return "请在手机上允许 USB 调试";
  return phone_gone_reason(line);
}

}  // namespace

std::optional<std::string> adb_said_in_chinese(std::string_view text) {
  // The server's start-up notices ("* daemon …") may come ahead of the answer.
  for (const auto raw : lines(text)) {
    const auto line = trim(raw);
    if (line.empty() || line.front() == '*') continue;
    if (auto zh = line_in_chinese(line)) return zh;
  }
  return std::nullopt;
}

}  // namespace corvane
