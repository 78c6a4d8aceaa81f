// `ovrin enable`: enable start at boot.
#include "tandrel/cli/ovrin/service_action.h"

namespace ovrin::tandrel::cli::commands {

SubCommand enable() { return service_command({"enable", "enable start at boot", "The server will start at boot, and it is running now."}, "Start the server at boot (and start it now)."); }

}  // namespace ovrin::tandrel::cli::commands
