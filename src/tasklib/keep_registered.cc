#include "tasklib/keep_registered.h"

#include "log/levels.h"
#include "log/log_client.h"

namespace qel::tasklib::detail {
namespace {

constexpr log::LogSite site(std::uint32_t line) { return log::make_site("tasks", "F5A4DAD6", line); }

}  // namespace

void log_task_exception(const std::exception& exception) noexcept {
  try {
    log::LogException(site(__LINE__), exception);
  } catch (...) {  // logging is best effort here: the caller is a destructor or a catch block
  }
}

void log_unknown_task_exception() noexcept {
  try {
    log::ErrorStream(site(__LINE__)) << "Unknown exception";
  } catch (...) {
  }
}

}  // namespace qel::tasklib::detail
