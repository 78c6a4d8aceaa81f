// `ovrin stop`: stop the server.
#include "tandrel/cli/ovrin/service_action.h"

namespace ovrin::tandrel::cli::commands {

SubCommand stop() { return service_command({"stop", "stop the server", "Server stopped."}, "Stop it."); }

}  // namespace ovrin::tandrel::cli::commands
