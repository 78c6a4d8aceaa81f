// The platform credential store behind CredentialStore; one thin file per system.
#pragma once

#include "shell/auth/session_store.h"

#include <memory>

namespace ovrin::auth {

std::unique_ptr<CredentialStore> make_platform_store();

}  // namespace ovrin::auth
