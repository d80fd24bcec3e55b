#include "platform/memory.h"

namespace agent::platform {

// The process heap already serves blocks beyond its own threshold (512 KiB on 64-bit systems)
// straight from the virtual memory system and gives them back on free, and it has no arena per
// thread: nothing to tune.
void TuneAllocator() {}

}  // namespace agent::platform
