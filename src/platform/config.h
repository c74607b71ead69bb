// Configuration of the layer from QEL_ environment variables (see README.md). Read on every
// call, so that tests can give each case its own QEL_ROOT.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform::config {

// Value of a QEL_ variable, or nothing when unset or empty.
std::optional<std::string> setting(const char* name);

// getenv and setenv are not safe against each other: every access of the layer to the process
// environment holds this lock.
std::mutex& environment_lock();

// QEL_ROOT without a trailing '/', or "" when unset: prepended to every location the layer
// invents (registry store, known folders, runtime folder).
std::string root();

// root() + absolute_path.
std::string under_root(std::string_view absolute_path);

// The folder for runtime objects (the volatile registry store): QEL_ROOT/run/qel, else
// /run/qel for root or $XDG_RUNTIME_DIR/qel for other users. Created on demand (0700).
std::string runtime_dir();
// The same folder's name, without creating it.
std::string runtime_dir_path();

}  // namespace qel::platform::config
