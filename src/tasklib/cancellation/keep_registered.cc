#include "tasklib/cancellation/keep_registered.h"

#include "log/levels.h"
#include "log/log_client.h"

namespace qel::tasklib::detail {
namespace {

#define QEL_SITE QEL_LOG_SITE("tasks", "F5A4DAD6")

}  // namespace

void log_task_exception(const std::exception& exception) noexcept {
  try {
    log::LogException(QEL_SITE, exception);
  } catch (...) {  // logging is best effort here: the caller is a destructor or a catch block
  }
}

void log_unknown_task_exception() noexcept {
  try {
    log::ErrorStream(QEL_SITE) << "Unknown exception";
  } catch (...) {
  }
}

}  // namespace qel::tasklib::detail
