// `ovrin disable`: disable start at boot.
#include "tandrel/cli/ovrin/service_action.h"

namespace ovrin::tandrel::cli::commands {

SubCommand disable() { return service_command({"disable", "disable start at boot", "The server will no longer start at boot."}, "Do not start it at boot."); }

}  // namespace ovrin::tandrel::cli::commands
