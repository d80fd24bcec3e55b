#include "platform/build_info.h"

namespace agent::platform {

// AGENT_BUILD_OS and AGENT_BUILD_ARCH are set for this file by the platform's CMakeLists.
std::string_view OsName() { return AGENT_BUILD_OS; }
std::string_view ArchName() { return AGENT_BUILD_ARCH; }

}  // namespace agent::platform
