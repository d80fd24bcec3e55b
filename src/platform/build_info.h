#pragma once

#include <string_view>

namespace agent::platform {

// Names of the build's operating system and processor architecture in the lower-case style
// the endpoints expect ("linux", "amd64").
std::string_view OsName();
std::string_view ArchName();

}  // namespace agent::platform
