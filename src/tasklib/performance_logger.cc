/*
 * Holds the process's optional performance logger and counts the storages that have one, so that a
 * run can tell cheaply whether measuring is worthwhile. get_logger() goes through get_storage() to
 * the storage module, and both check the interface version of what they hand out. Setting a logger
 * and destroying the storage both exchange the stored pointer and pass the change to count_change,
 * which keeps g_loggers_set in step.
 */
#include "tasklib/performance_logger.h"

#include <atomic>

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "log/log_client.h"
#include "mi/module_interface.h"
#include "mi/module_wrapper.h"
#include "mi/version_check.h"
#include "root/exceptions.h"

namespace qel::tasklib::performance_logger {

// Constant-initialised, so code that runs during static start-up already finds a valid zero.
constinit std::atomic<int> g_loggers_set{0};

namespace {

#define QEL_SITE QEL_LOG_SITE("tasklib", "A32FBADF")

std::atomic<bool> g_storage_checked{false};
std::atomic<bool> g_logger_checked{false};
// Only a change between empty and held counts: replacing one logger by another adds 0, and
// clearing an empty storage subtracts nothing.
void count_change(bool held_before, bool holds_now) {
  if (held_before != holds_now) g_loggers_set.fetch_add(holds_now ? 1 : -1);
}

}  // namespace

std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module() {
  using owner =
      mi::ModuleWrapper<performance_logger_storage_module_impl, performance_logger_storage_module,
                        &mi::detail::GetModuleLifetimeObject, lifetime::longevity::performance_logger_storage_owner>;
  return owner::Acquire();
}

performance_logger_storage_module_impl::~performance_logger_storage_module_impl() {
  log::Stream(log::level::debug, QEL_SITE)
      << "qel::tasklib::performance_logger::performance_logger_storage_module_impl::"
         "~performance_logger_storage_module_impl";
  // An exception that left the destructor would end the process, so a std::exception from the
  // logger is logged instead.
  try {
    if (const auto logger = logger_.exchange(nullptr)) {
      count_change(true, false);
      logger->storage_closing();
    }
  } catch (const std::exception& e) {
    detail::log_task_exception(e);
  }
}

void performance_logger_storage_module_impl::set_performance_logger(std::shared_ptr<performance_logger_ifc> logger) {
  // Checked before the exchange: a logger of the wrong version throws here and leaves the stored
  // one and the count untouched.
  if (logger) mi::CheckInterfaceVersion(*logger);
  // Read before the move below, which leaves `logger` empty.
  const bool holds_now = logger != nullptr;
  const bool held_before = logger_.exchange(std::move(logger)) != nullptr;
  count_change(held_before, holds_now);
}

std::shared_ptr<performance_logger_ifc> performance_logger_storage_module_impl::get_performance_logger() {
  return logger_.lock();
}

std::shared_ptr<performance_logger_storage_module> get_storage() {
  return mi::GetCheckedModule<performance_logger_storage_accessor, exceptions::fatal>(
      g_storage_checked, "Task performance logger storage module already destroyed");
}

std::shared_ptr<performance_logger_ifc> get_logger() {
  std::shared_ptr<performance_logger_ifc> logger = get_storage()->get_performance_logger();
  if (logger) mi::CheckInterfaceVersionOnce(*logger, g_logger_checked);
  return logger;
}

}  // namespace qel::tasklib::performance_logger
