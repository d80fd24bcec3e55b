#pragma once

#include "runtime/task_group.h"

namespace agent::vyn::service {

// Short-lived detached tasks (posts, late process collections) that may outlive the tick that
// started them but not their owner: the destructor waits until every one has ended, so the
// references they hold stay valid.
using ShortTasks = runtime::TaskGroup;

}  // namespace agent::vyn::service
