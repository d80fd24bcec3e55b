#pragma once

#include <cstddef>
#include <string_view>

namespace agent::platform {

// The longest thread name every supported system keeps (Linux: 15 bytes and the terminator).
inline constexpr std::size_t kMaxThreadName = 15;

// Names the calling thread, so that top -H, ps -L and debuggers show what each thread is. A
// longer name is cut to kMaxThreadName bytes. Best effort: a name the system refuses changes
// nothing else.
void SetCurrentThreadName(std::string_view name);

}  // namespace agent::platform
