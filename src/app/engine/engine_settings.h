// The engine's reads and writes of the settings document, apart from the run driver so
// that the settings module and the analysis module never meet in one file.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// The document's dual_cell: true, false, or absent when missing or not a truth value.
std::optional<bool> settings_dual_cell();
// Sets the ft entry of `serial` as one change under the settings lock.
void settings_set_ft(const std::string& serial, bool frametimeline);

}  // namespace corvane
