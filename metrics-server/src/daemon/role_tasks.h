#pragma once
// The real role tasks of this binary: the collector, the aggregator and the shared Aggregator
// they feed. A role whose code is not part of the build fails to start with a clear error.

#include <metrics_server/daemon/roles.h>

namespace velmard {

RoleTasks real_role_tasks();

}  // namespace velmard
