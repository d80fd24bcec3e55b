#pragma once

namespace agent::platform {

// Makes the allocator give large buffers (plugin and task outputs, big HTTP bodies) back to the
// system as soon as they are freed. Without it each short-lived thread that once held such a
// buffer leaves megabytes behind in the allocator's pools, and the agent's own resource fuse
// watches that memory. Called once at start, before any other thread exists.
void ReturnLargeBuffersToTheSystem();

}  // namespace agent::platform
