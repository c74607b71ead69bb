// The bases of every exported framework object and every module, with the versions that the
// getters check and the process object counters. The version functions are answered by the
// binary that implements an object, so a getter compiled against other headers notices.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::mi {

// The identity of an interface that a getter checks: its type name and required version.
// Each interface specialises it where it is declared (see known_modules.h).
template <typename I>
struct interface_identity;

// Declares the identity of an interface; used at global scope after the interface's declaration.
#define QEL_INTERFACE_IDENTITY(type, required_version)         \
  template <>                                                  \
  struct qel::mi::interface_identity<type> {                   \
    static constexpr const char* name = #type;                 \
    static constexpr std::uint32_t version = required_version; \
  }

// Distinguishes the version functions of the several interfaces one object may implement.
template <typename I>
struct interface_tag {};

class InterfaceObjectReference {
 public:
  virtual ~InterfaceObjectReference();
};

namespace detail {
// What the calling thread made and destroyed of exportable objects, on a cache line that only it
// writes; null before its first count and after the thread gave its counts back. Every task is
// such an object, so the count is inline.
struct thread_exportable_counts {
  std::atomic<std::uint64_t> made{0};
  std::atomic<std::uint64_t> destroyed{0};
};
extern constinit thread_local thread_exportable_counts* t_exportable_counts;
void count_exportable_without_counts(bool made);
inline void count_exportable(bool made) {
  thread_exportable_counts* const counts = t_exportable_counts;
  if (counts == nullptr) return count_exportable_without_counts(made);
  // Only the owning thread writes its counts: a load and a store, no locked instruction.
  std::atomic<std::uint64_t>& counter = made ? counts->made : counts->destroyed;
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
}  // namespace detail

// Every exported object; counted in the high half of the process object counter.
class IExportable : public virtual InterfaceObjectReference {
 public:
  IExportable() { detail::count_exportable(true); }
  IExportable(const IExportable&) : IExportable() {}
  IExportable& operator=(const IExportable&) = default;
  ~IExportable() override;
  // Answers 1 in every implementation of this program; nothing reads it.
  virtual std::uint32_t Query() const { return 1; }
};

// Every module; counted in the low half of the process object counter.
class IModule : public virtual IExportable {
 public:
  // Waits briefly for the last exportable objects when the last module goes.
  ~IModule() override;
  // The address of a static byte that identifies the interface family.
  virtual const void* TypeTag() const = 0;
};

namespace detail {
// Adds a packed pair of signed 32-bit deltas (low half modules, high half exportables); each
// half wraps on its own.
void UpdateObjectCounters(std::int64_t packed_deltas);
std::int64_t pack_deltas(std::int32_t modules, std::int32_t exportables);
std::uint32_t live_modules();
std::uint32_t live_exportables();

// An address inside the binary that compiles the call: each binary has its own copy.
[[gnu::visibility("hidden")]] inline const void* this_binary_address() {
  static const char anchor = 0;
  return &anchor;
}
}  // namespace detail
}  // namespace qel::mi

namespace qel {

template <typename Base>
class IVersionCheck;

template <>
class IVersionCheck<mi::IExportable> : public virtual mi::IExportable {
 public:
  virtual std::uint32_t VersionCheckVersion() const { return 1; }
  // An address inside the binary that implements the object (to name that binary's file).
  virtual const void* ImplementationAddress() const = 0;
};

class InterfaceBase : public IVersionCheck<mi::IExportable> {
 public:
  virtual std::uint32_t InterfaceBaseVersion() const { return 2; }
};

template <>
class IVersionCheck<mi::IModule> : public mi::IModule {
 public:
  virtual std::uint32_t ModuleVersionCheckVersion() const { return 1; }
  virtual const void* ModuleImplementationAddress() const = 0;
};

class ModuleInterfaceBase : public IVersionCheck<mi::IModule> {
 public:
  ModuleInterfaceBase();
  ModuleInterfaceBase(const ModuleInterfaceBase&);
  virtual std::uint32_t ModuleInterfaceBaseVersion() const { return 3; }
};

}  // namespace qel

namespace qel::mi {

template <typename I>
struct type_tag {
  static inline const char tag = 0;
};

// Implements an exported interface I (derived from qel::InterfaceBase).
template <typename I>
class Exportable : public I {
 public:
  using I::I;
  const void* ImplementationAddress() const override { return detail::this_binary_address(); }
};

// Implements a module interface I (derived from qel::ModuleInterfaceBase).
template <typename I>
class Module : public I {
 public:
  using I::I;
  const void* TypeTag() const override { return &type_tag<I>::tag; }
  const void* ModuleImplementationAddress() const override { return detail::this_binary_address(); }
};

}  // namespace qel::mi
