#pragma once
// Logging for every library of the tree.
//
// Log statements use spdlog's source-located macros (SPDLOG_ERROR, SPDLOG_WARN, SPDLOG_INFO,
// SPDLOG_DEBUG, SPDLOG_TRACE) on the default logger; the daemon installs the line layout and
// the level once at start-up (velmard/logging.h). The code that logs lives in the namespace
// of its log target (ipc_spsc::processor, velmard::collector::worker, ...); the target is not
// printed. Arguments are formatted only when the level passes the filter.

#include <spdlog/spdlog.h>
