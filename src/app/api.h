// The script API: the twenty operations that the page calls. Each passes its arguments
// unchanged to the engine operation of the same name (`result` to get_result) and answers
// what the engine answers; it adds, converts and catches nothing.
#pragma once

#include <string>

#include "app/gui_server.h"
#include "base/record.h"

namespace corvane {

class Engine;

class Api {
 public:
  explicit Api(Engine& engine) : e(engine) {}

  Record devices();
  Record set_dual(const Record& value);
  Record get_settings();
  Record connect(const std::string& serial);
  Record one_click_wifi();
  Record auto_connect();
  Record connect_wifi(const Record& addr);
  Record pair_wifi(const Record& addr, const Record& code);
  Record live();
  Record start_benchmark(const Record& seconds = 0, bool use_perfetto = true, const std::string& mode = "perfetto");
  Record stop_benchmark();
  Record force_stop();
  Record status();
  Record result();
  Record export_csv(const Record& path);
  Record render_report(bool include_low1 = true);
  Record history_list();
  Record history_image(const Record& hid);
  Record history_record(const Record& hid);
  Record history_delete(const Record& hid);
  Record history_folder();

  Engine& e;
};

// The page's way in: one entry per operation that takes the JSON array of arguments the
// page sent, fills in the defaults of the arguments it left out and calls the operation.
// Missing arguments without a default, too many arguments, or an argument of a type the
// operation cannot take fail the call.
ApiTable api_table(Api& api);

}  // namespace corvane
