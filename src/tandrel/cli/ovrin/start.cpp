// `ovrin start`: start the server.
#include "tandrel/cli/ovrin/service_action.h"

namespace ovrin::tandrel::cli::commands {

SubCommand start() { return service_command({"start", "start the server", "Server started."}, "Start the server (tunnel and agent)."); }

}  // namespace ovrin::tandrel::cli::commands
