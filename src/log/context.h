// The per-thread log context: nested scope names joined by "::" that every message logged on
// the thread carries in braces. One thread-local slot serves every module of the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qel::log::context {

// Pushes a name onto the calling thread's context for the scope's lifetime. A push that cannot
// allocate or store does nothing, and its scope then pops nothing.
class ContextScope {
 public:
  explicit ContextScope(const char* name);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  bool pushed_ = false;
  // The context's length before the push: the pop cuts back to exactly this, so a name that
  // itself contains "::" (a payload's file name) is removed whole.
  std::size_t previous_length_ = 0;
  bool had_previous_ = false;
};

// The calling thread's context, or nothing.
std::optional<std::string> current();

}  // namespace qel::log::context
