#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>

namespace agent::platform {

void SetCurrentThreadName(std::string_view name) {
  char cut[kMaxThreadName + 1] = {};
  name.copy(cut, std::min(name.size(), kMaxThreadName));
  (void)::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace agent::platform
