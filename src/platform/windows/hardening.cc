#include "platform/hardening.h"

namespace agent::platform {

// Windows keeps a full dump of a crashed process only where an administrator has configured
// Windows Error Reporting to keep local dumps (the LocalDumps registry key), which is the
// operator's own request for one; its default reports carry a minidump without the heap. There
// is nothing to turn off here.
Result<void> ForbidCoreDumps() { return {}; }

std::string ChildContainment() { return "a job object of its own, which a time-out or cancel ends as a whole"; }

}  // namespace agent::platform
