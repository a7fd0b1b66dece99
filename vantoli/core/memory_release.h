#pragma once

// Giving freed memory back to the system. The C library's allocator keeps what the program
// frees for its own later use: each thread's arena keeps what was freed in it, however much,
// and only its top is ever returned on its own. After a large piece of work whose copies are
// gone, that kept memory would stay with the process for the rest of the session.

namespace vantoli {

// Fixes the allocator's thresholds, once, while the program has one thread. Left alone, glibc
// raises them itself as soon as a large block is freed: up to 32 MiB for a block to get a mapping
// of its own, and twice that for the free memory an arena keeps at its top. From then on each
// thread's arena may keep tens of megabytes free for the rest of the session, and
// `release_free_memory` does not reach an arena's top. Here blocks of 4 MiB and more are mapped
// on their own, so they return to the system as they are freed, and an arena keeps at most
// 1 MiB free at its top. Nothing where the allocator has no such settings.
void settle_allocator_thresholds();

// Returns the free memory the allocator keeps to the system; whether any was returned. It walks
// every arena, each under its lock, so on a large heap it takes milliseconds: never call it on
// the bus thread or the GUI thread. Where the allocator offers no such call it does nothing.
bool release_free_memory();

}  // namespace vantoli
