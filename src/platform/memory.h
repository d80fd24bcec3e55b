#pragma once

namespace agent::platform {

// Sets up the allocator for a long-lived process with many threads and little heap. Called
// once at start, before any other thread exists.
//  - Large buffers (plugin and task outputs, big HTTP bodies) go back to the system as soon as
//    they are freed. Otherwise each thread that once held such a buffer leaves megabytes behind
//    in the allocator's pools, and the agent's own resource fuse watches that memory.
//  - At most two allocator arenas for all threads: the agent's heap is a few hundred KiB and
//    its threads rarely allocate at the same time, so an arena per thread (the default, up to
//    eight per CPU) only adds resident pages.
void TuneAllocator();

}  // namespace agent::platform
