// Log statements of the crash guard: module name "crashguard", one tag per source file.
#pragma once

#include "log/log_client.h"

namespace qel::crashguard::detail {

inline void LogText(log::Level level, const log::LogSite& site, const char* text) { log::Stream(level, site) << text; }

}  // namespace qel::crashguard::detail
