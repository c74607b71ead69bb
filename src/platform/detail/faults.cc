/*
 * Holds the one process-wide pointer to the function that picks injected failures; with none
 * installed, the check yields nothing.
 */
#include "platform/detail/faults.h"

#include <atomic>

namespace qel::platform::detail {
namespace {

std::atomic<failure_source> g_source{nullptr};

}  // namespace

std::optional<DWORD> injected_failure(std::string_view function, std::string_view subject) {
  // Read once into a local, so clearing the source meanwhile cannot cause a null call.
  const failure_source source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source(function, subject) : std::nullopt;
}

bool failure_source_installed() { return g_source.load(std::memory_order_acquire) != nullptr; }

void set_failure_source(failure_source source) { g_source.store(source, std::memory_order_release); }

}  // namespace qel::platform::detail
