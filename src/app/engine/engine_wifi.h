// The engine's Wi-Fi workflows and the two settings operations of the page: one-click
// switch from USB to Wi-Fi, reconnection at start, a typed address, pairing, the
// dual-cell toggle and the settings query. They work through the engine's bridge and end
// connected through Engine::connect. The four that connect answer refused_during_run()
// while a run is going.
#pragma once

#include "app/engine/engine.h"
#include "base/record.h"

namespace corvane {

// The truth value of a page argument: false, 0, empty text, null (and an empty list or
// object) are false; everything else is true.
bool truth_value(const Record& value);

// Reply {ok, message, info on success}.
Record one_click_wifi(Engine& e);
// ConnectInfo of a reconnected Wi-Fi phone, or null.
Record auto_connect(Engine& e);
// The Replies that carry adb's text as `message` add its Chinese reading as `message_zh`
// when adb's words are known (adb_said.h).
//
// Reply {ok, message, devices when the tool ran}; `addr` is "host" or "host:port".
Record connect_wifi(Engine& e, const Record& addr);
// Reply {ok, message, devices when the tool ran}. Neither argument is logged or stored.
Record pair_wifi(Engine& e, const Record& addr, const Record& code);
// Reply {ok: true, dual}: stores dual_cell and sets it on the current metrics reader; or
// {ok: false, message} and no change when the settings cannot be written.
Record set_dual(Engine& e, const Record& value);
// The same for automatic: dual_cell stored as null, {ok: true, dual: null}; the metrics
// reader then decides from the phone's battery nodes.
Record set_dual_auto(Engine& e);
// The page's run length and source, remembered for its next start: run_seconds (a whole
// number of seconds up to MAX_RUN_SETTING_S) and run_mode (perfetto, frametimeline or quick).
// Reply {ok: true}, or {ok: false, message} when the settings cannot be written; other
// values throw std::invalid_argument before anything changes.
inline constexpr long long MAX_RUN_SETTING_S = 86400;
Record set_run_options(Engine& e, const Record& seconds, const Record& mode);
// {dual_cell, run_seconds, run_mode}: each null when never set; with `notice` once after a
// broken settings file was put aside.
Record get_settings(Engine& e);

}  // namespace corvane
