// The optional performance logger of task runs, and the small module that holds it for the
// process. This program installs no logger, so the storage stays empty and no run is reported;
// a host that wants run figures sets one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "platform/windef.h"
#include "tasklib/atomic_shared_ptr.h"
#include "tasklib/tasks/runnable.h"

namespace qel::tasklib {

// One run's thread figures, end minus start: processor cycles, kernel and user time (100-ns
// units) and steady-clock wall time (nanoseconds).
struct run_time_deltas {
  std::uint64_t cycles = 0;
  std::uint64_t kernel_time = 0;
  std::uint64_t user_time = 0;
  std::int64_t wall_time = 0;
};

class performance_logger_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<performance_logger_ifc>) const { return 4; }
  // A processor finished the named task (an empty name after its CancelAll).
  virtual void task_finished(const std::string& name) = 0;
  // A measured run: where it started (wall clock and counter seconds), how long it took and how
  // much processor time it used; `deltas` is null when the thread figures are not available.
  virtual void report_run(runnable_kind kind, const std::string& name, const platform::FILETIME& start,
                          double start_seconds, double wall_seconds, double cpu_seconds,
                          const run_time_deltas* deltas) = 0;
  // The storage that holds the logger is going away.
  virtual void storage_closing() = 0;
};

class performance_logger_storage_module : public ModuleInterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<performance_logger_storage_module>) const { return 3; }
  // A logger that is not empty must report version 4 (else qel::WrongIfcVersion).
  virtual void set_performance_logger(std::shared_ptr<performance_logger_ifc> logger) = 0;
  virtual std::shared_ptr<performance_logger_ifc> get_performance_logger() = 0;
};

namespace performance_logger {

class performance_logger_storage_module_impl final : public mi::Module<performance_logger_storage_module> {
 public:
  performance_logger_storage_module_impl() = default;
  // Tells a stored logger that the storage closes.
  ~performance_logger_storage_module_impl() override;

  void set_performance_logger(std::shared_ptr<performance_logger_ifc> logger) override;
  std::shared_ptr<performance_logger_ifc> get_performance_logger() override;

 private:
  atomic_shared_ptr<performance_logger_ifc> logger_;
};

// The storage through its accessor, its version checked once per process; qel::exceptions::fatal
// "Task performance logger storage module already destroyed" when it is gone.
std::shared_ptr<performance_logger_storage_module> get_storage();

// The storage's logger, its version checked once per process; empty when none is set.
std::shared_ptr<performance_logger_ifc> get_logger();

// Whether some storage holds a logger now. A run takes its processor-cycle stamp only then:
// the stamp costs a system call per run and serves nothing but the logger.
// Storages that hold a logger.
extern constinit std::atomic<int> g_loggers_set;
inline bool is_any_logger_set() { return g_loggers_set.load() > 0; }

}  // namespace performance_logger
}  // namespace qel::tasklib

QEL_INTERFACE_IDENTITY(qel::tasklib::performance_logger_ifc, 4);
QEL_INTERFACE_IDENTITY(qel::tasklib::performance_logger_storage_module, 3);
