// The script API: the twenty-three operations that the page calls, bound to the engine
// operation of the same name (`result` to get_result). Each answers what the engine answers;
// the table adds, converts and catches nothing beyond reading the page's arguments.
#pragma once

#include <string>

#include "app/window/gui_server.h"
#include "base/record.h"

namespace corvane {

class Engine;

// The page's way in: one entry per operation that takes the JSON array of arguments the
// page sent, fills in the defaults of the arguments it left out and calls the operation.
// Missing arguments without a default, too many arguments, or an argument of a type the
// operation cannot take fail the call.
ApiTable api_table(Engine& engine);

}  // namespace corvane
