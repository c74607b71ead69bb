#include "mi/interfaces.h"

#include <chrono>
#include <thread>

#include "platform/interlockedapi.h"

namespace qel::mi {
namespace detail {

constexpr int kLastModuleWaits = 10;

namespace {

platform::LONGLONG volatile object_counters = 0;

std::uint64_t read_counters() {
  return static_cast<std::uint64_t>(platform::InterlockedCompareExchange64(&object_counters, 0, 0));
}

}  // namespace

std::int64_t pack_deltas(std::int32_t modules, std::int32_t exportables) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(exportables)) << 32) |
                                   static_cast<std::uint32_t>(modules));
}

void UpdateObjectCounters(std::int64_t packed_deltas) {
  const auto deltas = static_cast<std::uint64_t>(packed_deltas);
  for (;;) {
    const std::uint64_t old_value = read_counters();
    const auto low = static_cast<std::uint32_t>(old_value) + static_cast<std::uint32_t>(deltas);
    const auto high = static_cast<std::uint32_t>(old_value >> 32) + static_cast<std::uint32_t>(deltas >> 32);
    const std::uint64_t new_value = (static_cast<std::uint64_t>(high) << 32) | low;
    if (platform::InterlockedCompareExchange64(&object_counters, static_cast<platform::LONGLONG>(new_value),
                                               static_cast<platform::LONGLONG>(old_value)) ==
        static_cast<platform::LONGLONG>(old_value))
      return;
  }
}

std::uint32_t live_modules() { return static_cast<std::uint32_t>(read_counters()); }
std::uint32_t live_exportables() { return static_cast<std::uint32_t>(read_counters() >> 32); }

}  // namespace detail

InterfaceObjectReference::~InterfaceObjectReference() = default;

IExportable::IExportable() { detail::UpdateObjectCounters(detail::pack_deltas(0, 1)); }
IExportable::IExportable(const IExportable&) : IExportable() {}
IExportable::~IExportable() { detail::UpdateObjectCounters(detail::pack_deltas(0, -1)); }

// The last module waits a little for exportable objects that other threads are still
// releasing, then goes on whatever the count.
IModule::~IModule() {
  detail::UpdateObjectCounters(detail::pack_deltas(-1, 0));
  for (int wait = 0; wait < detail::kLastModuleWaits; ++wait) {
    if (detail::live_modules() != 0 || detail::live_exportables() <= 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qel::mi

namespace qel {

ModuleInterfaceBase::ModuleInterfaceBase() { mi::detail::UpdateObjectCounters(mi::detail::pack_deltas(1, 0)); }
ModuleInterfaceBase::ModuleInterfaceBase(const ModuleInterfaceBase&) : ModuleInterfaceBase() {}

}  // namespace qel
