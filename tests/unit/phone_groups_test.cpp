/*
 * Turns adb device listings into phone entries and checks which transports end up in one entry and
 * which of them is picked. Text written in the test or read from a captured fixture goes through
 * parse_devices, then through group_phones with a map from address to the serial number answered
 * there. Most results are flattened to strings by shown, so one comparison covers a whole
 * grouping; the last test compares the JSON record instead. The first test skips grouping and
 * checks what can be read from a transport's serial alone.
 */
#include "core/phone_groups.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace corvane {
namespace {

using testing::phone_fixture;

// One phone as a compact text: "id model state pick [serials]".
std::vector<std::string> shown(const std::vector<PhoneEntry>& phones) {
  // Phones and links keep the order group_phones gave them, so every expected list below also
  // fixes that order. An empty field leaves nothing between its bars: "A||offline||A" has neither
  // model nor pick.
  std::vector<std::string> out;
  for (const auto& p : phones) {
    std::string links;
    for (const auto& l : p.links) links += (links.empty() ? "" : " ") + l.serial;
    out.push_back(p.id + "|" + p.model + "|" + p.state + "|" + p.pick + "|" + links);
  }
  return out;
}

// Adds the heading line that parse_devices gets from a full capture, so cases can hold device rows
// alone. Text that already has the heading goes to parse_devices directly.
std::vector<DeviceEntry> listing(const std::string& text) {
  return parse_devices("List of devices attached\n" + text);
}

TEST(PhoneGroups, TheTransportTellsHowItReachesThePhoneAndWhatItNames) {
  // An empty number means the serial names no phone by itself, as with an address; it differs from
  // an empty string.
  struct Case { const char* serial; LinkKind kind; std::optional<std::string> number; };
  for (const auto& c : {
           Case{"38071FDJH00A7K", LinkKind::usb, "38071FDJH00A7K"},
           Case{"192.168.1.113:39243", LinkKind::address, std::nullopt},
           Case{"[::1]:5555", LinkKind::address, std::nullopt},
           Case{"adb-fc29a614-i3szUK._adb-tls-connect._tcp", LinkKind::service, "fc29a614"},
           Case{"adb-4c753791-lL2him (2)._adb-tls-connect._tcp", LinkKind::service, "4c753791"},
           Case{"adb-R5CT-9X-abc123._adb-tls-connect._tcp", LinkKind::service, "R5CT-9X"},
           Case{"my phone._adb-tls-connect._tcp", LinkKind::service, std::nullopt},
       }) {
    // In a service name the number runs from after "adb-" to the last hyphen before the suffix:
    // "adb-R5CT-9X-abc123" gives "R5CT-9X", where stopping at the first hyphen would give "R5CT".
    // Without the "adb-" prefix the kind is still service, but there is no number.
    EXPECT_EQ(link_kind(c.serial), c.kind) << c.serial;
    EXPECT_EQ(serial_number_in_name(c.serial), c.number) << c.serial;
  }
}

TEST(PhoneGroups, PublishedListings) {
  // The Nothing Phone 2 over Wi-Fi, listed by its address and by its service name: the address
  // is tied to the service name by the serial number the phone answers.
  const auto nothing = parse_devices(phone_fixture("github-scrcpy-issue6248-nothing-phone2.txt"));
  // The entry takes the answered serial number as its id, while the pick stays a transport serial,
  // here the address.
  EXPECT_EQ(shown(group_phones(nothing, {{"192.168.1.113:39243", "fc29a614"}})),
            (std::vector<std::string>{"fc29a614|A065|device|192.168.1.113:39243|192.168.1.113:39243 "
                                      "adb-fc29a614-i3szUK._adb-tls-connect._tcp"}));
  // Until it answers, they stay two entries: a phone is never guessed from its model.
  EXPECT_EQ(group_phones(nothing, {}).size(), 2u);

  // Three phones by USB, one without properties.
  const auto nexus = parse_devices(phone_fixture("aosp-commit-2ca3e6b-devices-l-qualifiers.txt"));
  // USB serials identify their phones without any answers, hence the empty map.
  EXPECT_EQ(shown(group_phones(nexus, {})),
            (std::vector<std::string>{"016B75D60A0060XX|Galaxy Nexus|device|016B75D60A0060XX|016B75D60A0060XX",
                                      "3731B535FAC200XX|Nexus S|device|3731B535FAC200XX|3731B535FAC200XX",
                                      "01498B1F020150XX||device|01498B1F020150XX|01498B1F020150XX"}));

  // Published without its heading line.
  const auto unauthorized = listing(phone_fixture("github-session-note-pixel6a-unauthorized-macos.txt"));
  // A phone with no ready transport is still listed with its state, but its pick is empty.
  EXPECT_EQ(shown(group_phones(unauthorized, {})),
            (std::vector<std::string>{"27211JEGR06194||unauthorized||27211JEGR06194"}));
  const auto offline = parse_devices(phone_fixture("github-budtmo-docker-android-issue264-offline.txt"));
  EXPECT_EQ(shown(group_phones(offline, {})),
            (std::vector<std::string>{"120.27.71.160:5555||offline||120.27.71.160:5555"}));
}

TEST(PhoneGroups, OnePhoneOverUsbAddressesAndServiceNameIsOneEntryThatPrefersUsb) {
  const auto listed = listing(
      "38071FDJH00A7K         device usb:1-4.2 product:shiba model:Pixel_8 device:shiba transport_id:1\n"
      "127.0.0.2:37123        device product:shiba model:Pixel_8 device:shiba transport_id:3\n"
      "127.0.0.2:5555         offline transport_id:4\n"
      "R58T90ABCDE            unauthorized usb:1-1 transport_id:2\n"
      "adb-38071FDJH00A7K-Ab3dE9._adb-tls-connect._tcp device product:shiba model:Pixel_8 device:shiba "
      "transport_id:5\n");
  EXPECT_EQ(shown(group_phones(listed, {{"127.0.0.2:37123", "38071FDJH00A7K"}})),
            (std::vector<std::string>{
                "38071FDJH00A7K|Pixel 8|device|38071FDJH00A7K|38071FDJH00A7K 127.0.0.2:37123 127.0.0.2:5555 "
                "adb-38071FDJH00A7K-Ab3dE9._adb-tls-connect._tcp",
                "R58T90ABCDE||unauthorized||R58T90ABCDE"}));
}

TEST(PhoneGroups, StateAndPickFollowTheReadyTransports) {
  // want is in the format of shown; an empty answered map means no address has told its serial
  // number yet.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
    std::map<std::string, std::string> answered;  // address → serial number
  };
  for (const auto& c : {
           Case{"USB unplugged, Wi-Fi still ready: the address is picked",
                "127.0.0.2:5555 device model:Pixel_8 transport_id:7\n"
                "adb-38071FDJH00A7K-Ab3dE9._adb-tls-connect._tcp device model:Pixel_8 transport_id:8\n",
                {"38071FDJH00A7K|Pixel 8|device|127.0.0.2:5555|127.0.0.2:5555 "
                 "adb-38071FDJH00A7K-Ab3dE9._adb-tls-connect._tcp"},
                {{"127.0.0.2:5555", "38071FDJH00A7K"}}},
           Case{"an unauthorized USB phone and an offline address stay apart: neither can name its serial number",
                "127.0.0.2:5555 offline transport_id:9\n38071FDJH00A7K unauthorized usb:1-4.2 transport_id:10\n",
                {"127.0.0.2:5555||offline||127.0.0.2:5555",
                 "38071FDJH00A7K||unauthorized||38071FDJH00A7K"}, {}},
           Case{"two phones of one model stay two",
                "AAA111 device model:Pixel_8 transport_id:1\nBBB222 device model:Pixel_8 transport_id:2\n",
                {"AAA111|Pixel 8|device|AAA111|AAA111", "BBB222|Pixel 8|device|BBB222|BBB222"}, {}},
           Case{"two ports of one host are one phone, even before it answers",
                "192.0.2.7:5555 offline transport_id:1\n192.0.2.7:41235 device model:SM_S921B transport_id:2\n",
                {"192.0.2.7:5555|SM S921B|device|192.0.2.7:41235|192.0.2.7:5555 192.0.2.7:41235"}, {}},
           Case{"a state of several words is kept",
                "0123456789ABCDEF no permissions (verify udev rules); see [http://developer.android.com/tools/device.html]\n",
                {"0123456789ABCDEF||no permissions (verify udev rules); see "
                 "[http://developer.android.com/tools/device.html]||0123456789ABCDEF"}, {}},
       }) {
    const auto listed = listing(c.text);
    EXPECT_EQ(shown(group_phones(listed, c.answered)), c.want) << c.name;
  }
}

TEST(PhoneGroups, RecordCarriesEachConnectionWithItsKind) {
  const auto listed = listing("38071FDJH00A7K device usb:1-4.2 model:Pixel_8 device:shiba transport_id:1\n"
                              "127.0.0.2:5555 device model:Pixel_8 device:shiba transport_id:2\n");
  const auto phones = group_phones(listed, {{"127.0.0.2:5555", "38071FDJH00A7K"}});
  // Stops the test here on a wrong count, since phones[0] below would be out of bounds for an
  // empty list.
  ASSERT_EQ(phones.size(), 1u);
  // The exact string also fixes key order and spacing. The phone's model reads "Pixel 8" while its
  // links keep adb's "Pixel_8", and an address link is written as "wifi".
  EXPECT_EQ(phones[0].record().dump(),
            R"({"id":"38071FDJH00A7K","model":"Pixel 8","state":"device","pick":"38071FDJH00A7K","links":[)"
            R"({"serial":"38071FDJH00A7K","state":"device","model":"Pixel_8","device":"shiba","transport":"1","kind":"usb"},)"
            R"({"serial":"127.0.0.2:5555","state":"device","model":"Pixel_8","device":"shiba","transport":"2","kind":"wifi"}]})");
}

}  // namespace
}  // namespace corvane
