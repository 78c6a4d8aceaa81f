// Memory the allocator holds on to after a burst of work.
#pragma once

namespace ovrin::base {

// Hands the memory the allocator keeps free back to the system. A long-running
// agent calls it after each burst (one status message at a few hundred clients
// builds and frees several hundred kB), so its resident size stays that of its
// idle state. A no-op where the C library has no such call.
void release_free_memory();

// For the long-running agents, called first thing: one allocator arena for the
// whole process (its worker threads run one short job at a time, and an arena
// of their own only keeps what each one freed), and blocks of 32 kB or more
// (status messages, whole .conf and registry texts) straight from the system,
// so that their pages go back the moment they are freed.
void keep_memory_compact();

}  // namespace ovrin::base
