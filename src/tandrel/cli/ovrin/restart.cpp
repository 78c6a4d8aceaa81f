// `ovrin restart`: restart the server.
#include "tandrel/cli/ovrin/service_action.h"

namespace ovrin::tandrel::cli::commands {

SubCommand restart() { return service_command({"restart", "restart the server", "Server restarted."}, "Restart it."); }

}  // namespace ovrin::tandrel::cli::commands
