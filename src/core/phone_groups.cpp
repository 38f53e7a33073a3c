/*
 * Recognises each adb transport by the form of its serial and merges the transports that share a
 * serial number or a network host into phones. SerialNumbers::of supplies what group_phones cannot
 * read from a name: it asks ready address transports over the shell and remembers the answers
 * under a mutex. group_phones takes that map as an argument, so the grouping itself touches no
 * shared state. It joins indexes of the listing in Sets, then turns each root into one PhoneEntry.
 */
#include "core/phone_groups.h"

#include <algorithm>
#include <numeric>

#include "base/text.h"

namespace corvane {
namespace {

constexpr std::string_view kServiceSuffix = "._adb-tls-connect._tcp";

const char* kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::usb: return "usb";
    case LinkKind::address: return "wifi";
    case LinkKind::service: return "wireless";
  }
  return "usb";
}

// The host of an address transport ("[::1]:5555" keeps its brackets).
std::string_view host_of(std::string_view serial) { return serial.substr(0, serial.rfind(':')); }

// Disjoint sets over the listed transports.
struct Sets {
  // parent[i] is i itself for a root. A root is the smallest index of its set, because join hangs
  // the larger root under the smaller.
  std::vector<size_t> parent;
  explicit Sets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  // Points each visited index at its grandparent on the way up, so paths shorten with use. A
  // lookup therefore writes to parent.
  size_t root(size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(size_t a, size_t b) {
    a = root(a);
    b = root(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);  // the earlier transport leads
  }
};

// With no ready transport, the state that tells the user what to do: accept the prompt on
// the phone first, then a phone that is offline, then whatever adb said.
std::string group_state(const std::vector<DeviceEntry>& links) {
  // The states form the outer loop, so their order decides, not the listing's. front() below needs
  // at least one link, which group_phones gives each phone.
  for (const char* state : {"device", "unauthorized", "offline"})
    for (const auto& l : links)
      if (l.state == state) return state;
  return links.front().state;
}

// USB first (it needs nothing of the network), then an address, then a service name.
std::string ready_pick(const std::vector<DeviceEntry>& links) {
  // The kinds form the outer loop, so a ready USB link listed last still wins over a ready address
  // listed first.
  for (const auto kind : {LinkKind::usb, LinkKind::address, LinkKind::service})
    for (const auto& l : links)
      if (l.state == "device" && link_kind(l.serial) == kind) return l.serial;
  return {};
}

}  // namespace

LinkKind link_kind(std::string_view serial) {
  // The suffix is tested before the colon, so a service name stays one even with a colon in it.
  if (serial.ends_with(kServiceSuffix)) return LinkKind::service;
  if (contains(serial, ":")) return LinkKind::address;
  return LinkKind::usb;
}

std::optional<std::string> serial_number_in_name(std::string_view serial) {
  switch (link_kind(serial)) {
    case LinkKind::usb: return std::string(serial);
    case LinkKind::address: return std::nullopt;
    case LinkKind::service: break;
  }
  // "adb-<serial number>-<6 characters>"; a name shown as "… (2)" after a clash keeps its start.
  auto name = serial.substr(0, serial.size() - kServiceSuffix.size());
  if (!name.starts_with("adb-")) return std::nullopt;
  name.remove_prefix(4);
  // The last dash ends the number, so a number with dashes stays whole: "adb-AB-12-x1y2z3" gives
  // "AB-12". A dash at 0 would mean an empty number.
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(name.substr(0, dash));
}

Record PhoneEntry::record() const {
  Record r = Record::object();
  r["id"] = id;
  r["model"] = model;
  r["state"] = state;
  r["pick"] = pick;
  Record list = Record::array();
  for (const auto& l : links) {
    Record link = l.record();
    link["kind"] = kind_name(link_kind(l.serial));
    list.push_back(std::move(link));
  }
  r["links"] = std::move(list);
  return r;
}

std::vector<PhoneEntry> group_phones(const std::vector<DeviceEntry>& listed,
                                     const std::map<std::string, std::string>& serial_numbers) {
  std::vector<std::optional<std::string>> numbers;
  for (const auto& e : listed) {
    auto number = serial_number_in_name(e.serial);
    // A number in the name wins over an asked one. An empty answer is ignored, since two of them
    // would compare equal and join unrelated phones.
    if (const auto asked = serial_numbers.find(e.serial); !number && asked != serial_numbers.end() &&
                                                          !asked->second.empty())
      number = asked->second;
    numbers.push_back(std::move(number));
  }
  Sets sets(listed.size());
  for (size_t i = 0; i < listed.size(); ++i)
    for (size_t j = i + 1; j < listed.size(); ++j) {
      // numbers[i] is tested first because two absent optionals compare equal.
      const bool same_number = numbers[i] && numbers[i] == numbers[j];
      const bool same_host = link_kind(listed[i].serial) == LinkKind::address &&
                             link_kind(listed[j].serial) == LinkKind::address &&
                             host_of(listed[i].serial) == host_of(listed[j].serial);
      if (same_number || same_host) sets.join(i, j);
    }

  std::vector<PhoneEntry> phones;
  std::map<size_t, size_t> phone_of_root;
  for (size_t i = 0; i < listed.size(); ++i) {
    // phones.size() is the index that emplace_back fills when the root is new.
    const auto [at, added] = phone_of_root.try_emplace(sets.root(i), phones.size());
    if (added) phones.emplace_back();
    PhoneEntry& p = phones[at->second];
    p.links.push_back(listed[i]);
    if (p.id.empty() && numbers[i]) p.id = *numbers[i];
    if (p.model.empty() && !listed[i].model.empty()) {
      p.model = listed[i].model;
      std::replace(p.model.begin(), p.model.end(), '_', ' ');
    }
  }
  for (auto& p : phones) {
    // Runs after the grouping, since a later link may still supply the number.
    if (p.id.empty()) p.id = p.links.front().serial;
    p.state = group_state(p.links);
    p.pick = ready_pick(p.links);
  }
  return phones;
}

std::map<std::string, std::string> SerialNumbers::of(const Adb& tool, const std::vector<DeviceEntry>& listed) {
  std::map<std::string, std::string> out;
  for (const auto& e : listed) {
    if (e.state != "device" || link_kind(e.serial) != LinkKind::address) continue;
    const std::string key = e.serial + "#" + e.transport;
    {
      // The lock covers the lookup and, further down, the store, but not the shell call, so a slow
      // phone does not hold up other callers. Two callers may then ask the same transport, and the
      // later store stands.
      std::lock_guard hold(mutex_);
      if (const auto it = known_.find(key); it != known_.end()) {
        out[e.serial] = it->second;
        continue;
      }
    }
    // A phone that does not answer now is asked again at the next listing.
    const auto reply = tool.bound_to(e.serial)->shell("getprop ro.serialno", 5);
    const std::string number(trim(reply.text));
    if (!reply.ok() || number.empty()) continue;
    std::lock_guard hold(mutex_);
    known_[key] = number;
    out[e.serial] = number;
  }
  return out;
}

}  // namespace corvane
