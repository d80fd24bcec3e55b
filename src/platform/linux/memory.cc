#include "platform/memory.h"

#include <malloc.h>

namespace agent::platform {

void ReturnLargeBuffersToTheSystem() {
  // A fixed threshold also turns off glibc's habit of raising it after each large free, which
  // is what moves later large buffers into the per-thread arenas.
  constexpr int kMapThreshold = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}

}  // namespace agent::platform
