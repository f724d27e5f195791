// What the allocator keeps of memory that a process freed.
#pragma once

namespace zvplat {

// Bounds the memory kept after freeing for a server with a thread per
// connection: few allocator arenas, and blocks from 64 KiB up taken from and
// given back to the system each time (the allocator otherwise raises that
// bound after the first such block is freed, and keeps the blocks of every
// closed connection). Process-wide; the first call does the work.
void boundRetainedHeap();

// Gives the free memory of every arena back to the system (when the last
// connection has closed, for instance).
void releaseFreeHeap();

}  // namespace zvplat
