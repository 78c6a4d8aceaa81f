// Memory the allocator holds on to after a burst of work.
#pragma once

namespace ovrin::base {

// Hands the memory the allocator keeps free back to the system. A long-running
// agent calls it after each burst (one status message at a few hundred clients
// builds and frees several hundred kB), so its resident size stays that of its
// idle state. A no-op where the C library has no such call.
void release_free_memory();

}  // namespace ovrin::base
