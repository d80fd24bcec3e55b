#pragma once

// The agent ends through _Exit, which skips the leak check that AddressSanitizer builds run at
// exit; every end of the agent runs it here first. A leak ends the process with the checker's
// report and status instead.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace agent::app {

inline void CheckLeaksBeforeExit() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
}

}  // namespace agent::app
