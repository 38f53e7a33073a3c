// One phone, however many ways adb reaches it. `adb devices -l` lists transports, not phones:
// a phone plugged in by USB and also connected over Wi-Fi (its 5555 port, its wireless
// debugging port, its mDNS service name) is listed once per transport, each with a transport
// id of its own. The page shows phones, each with its connections.
//
// How a phone is recognised. The model is no key (two phones of one model are common on a
// test bench), and the transport id is one per connection. What identifies a phone is its
// serial number (ro.serialno):
//  - a USB transport is listed under that serial number itself;
//  - a wireless-debugging transport is listed under its mDNS service name,
//    "adb-<serial number>-<6 characters>._adb-tls-connect._tcp", which carries it;
//  - an address transport ("host:port") tells nothing of it, so the phone is asked once per
//    transport (getprop ro.serialno, see SerialNumbers) when it answers; besides, every
//    address transport of one host is one phone (a phone has one Wi-Fi address), which also
//    ties an offline or unauthorized address transport to the phone's other ports.
// Transports that share a serial number or a host are one phone.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "core/adb.h"

namespace corvane {

enum class LinkKind { usb, address, service };

// How the transport of a listed serial reaches the phone: a host:port address, a
// wireless-debugging service name, or else USB.
LinkKind link_kind(std::string_view serial);
// The phone's serial number as far as the transport's own name tells it: a USB serial is it,
// a service name carries it; an address does not.
std::optional<std::string> serial_number_in_name(std::string_view serial);

struct PhoneEntry {
  std::string id;     // the serial number when known, else the first transport's serial
  std::string model;  // as the phone names it (adb's listing writes its blanks as '_')
  std::string state;  // "device" when a transport is ready; else unauthorized, offline, … of one
  std::string pick;   // the transport to use: a ready one, USB first; empty when none is ready
  std::vector<DeviceEntry> links;  // in the listing's order
  // {id, model, state, pick, links: [DeviceEntry + kind "usb" | "wifi" | "wireless"]}
  Record record() const;
};

// Groups the listed transports into phones, in the order of each phone's first transport.
// `serial_numbers` holds what address transports answered to getprop ro.serialno.
std::vector<PhoneEntry> group_phones(const std::vector<DeviceEntry>& listed,
                                     const std::map<std::string, std::string>& serial_numbers);

// What ready address transports answered to getprop ro.serialno, asked once per transport
// (serial and transport id: a reconnection gets a new id and may be another phone).
class SerialNumbers {
 public:
  // The serial numbers of the listed ready address transports; asks those not asked before.
  std::map<std::string, std::string> of(const Adb& tool, const std::vector<DeviceEntry>& listed);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> known_;  // "<serial>#<transport id>" → serial number
};

}  // namespace corvane
