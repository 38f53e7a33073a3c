/*
 * Reads one setting from a freshly loaded document, and changes another inside update_cfg's
 * callback, working on the document it hands over.
 */
#include "app/engine/engine_settings.h"

#include "app/settings.h"

namespace corvane {

std::optional<bool> settings_dual_cell() {
  const Settings cfg = load_cfg();
  const auto it = cfg.find("dual_cell");
  if (it == cfg.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

void settings_set_ft(const std::string& serial, bool frametimeline) {
  update_cfg([&](Settings& cfg) {
    Record ft = Record::object();
    const auto it = cfg.find("ft");
    // Entries of other serials are carried over; an `ft` that is not an object is replaced.
    if (it != cfg.end() && it->is_object() && !it->empty()) ft = *it;
    ft[serial] = frametimeline;
    cfg["ft"] = std::move(ft);
  });
}

}  // namespace corvane
