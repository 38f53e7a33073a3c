/*
 * Builds the script API's table over the real Engine; its entries keep a pointer to the engine,
 * which must outlive them.
 */
#include "app/window/api.h"

#include "app/window/api_table.h"

namespace corvane {

ApiTable api_table(Engine& engine) { return api_table_over(engine); }

}  // namespace corvane
