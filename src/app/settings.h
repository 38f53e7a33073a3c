// The per-user settings document, ~/.corvane.json: one JSON object (keys dual_cell, ft,
// addr, port, run_seconds, run_mode) read and written under one process-wide lock.
#pragma once

#include <functional>
#include <string>

#include "base/paths.h"
#include "base/record.h"

namespace corvane {

using Settings = Record;

// .corvane.json in the home directory, read from the environment at each call so that a
// test pointing HOME elsewhere is obeyed.
fs::path settings_path();

// The document in settings_path(); an empty object when the file is missing, unreadable,
// not JSON or not an object. A file that is there but is no JSON object within 1 MiB and
// MAX_JSON_DEPTH levels is first renamed to .corvane.json.broken-<local time>, with a log
// line and a notice for the page (take_settings_notice). Never fails outward.
Settings load_cfg();
// The notice of a settings file put aside since the last call, once; empty when none.
std::string take_settings_notice();
// Stores the whole document on one line (", " and ": ", non-ASCII unescaped, no line end),
// written to a temporary file beside it and renamed over it. Answers whether it was stored;
// a failure is logged.
bool save_cfg(const Settings& settings);
// One change under the settings lock: loads the document, lets `change` set its own keys
// and stores the whole document again, so that concurrent writers lose no key. Answers
// whether it was stored.
bool update_cfg(const std::function<void(Settings&)>& change);
// What the page is told when a change could not be stored.
std::string settings_unsaved_message();

}  // namespace corvane
