#include "platform/hardening.h"

namespace agent::platform {

// Windows writes no dump file of a crashed process unless an administrator has configured
// Windows Error Reporting to keep local dumps (the LocalDumps registry key), which is the
// operator's own request for one: there is nothing to turn off here.
Result<void> ForbidCoreDumps() { return {}; }

std::string ChildContainment() { return "a job object of its own, which a time-out or cancel ends as a whole"; }

}  // namespace agent::platform
