#pragma once
// The termination signals: SIGTERM and SIGINT only set the process-wide termination flag,
// which every long-running thread polls. Installed once by the main thread at start-up.

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/daemon/roles.h>

namespace velmard {

// Points SIGTERM and SIGINT at handlers that only store true into `flag`. The flag is kept
// alive for the rest of the process.
metrics::Result<void, metrics::Error> install_signal_handlers(TerminationFlag flag);

}  // namespace velmard
