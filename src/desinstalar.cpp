#include "desinstalar.h"

namespace ovrin::shell::desinstalar {

int desinstalar(const Config& config) {
    // The clean-up steps (server, start at boot, router port, unlink, credentials,
    // clients, session, data folder) are not part of this build yet, so there is
    // nothing to remove.
    (void)config;
    return 0;
}

}  // namespace ovrin::shell::desinstalar
