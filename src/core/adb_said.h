// adb's English answers to connect and pair, and its refusals, told in Chinese. The page
// shows the Chinese line with adb's own text as a detail line below it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The Chinese reading of a text that adb (or the bridge, for "timeout") printed; absent for a
// text it does not know, which the page then shows as adb wrote it. The first line that reads
// decides; a form is found anywhere in its line, since Windows adb may print other tools'
// noise ahead of its message.
std::optional<std::string> adb_said_in_chinese(std::string_view text);

}  // namespace corvane
