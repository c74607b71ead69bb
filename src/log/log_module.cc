/*
 * Keeps one current logger behind a mutex and hands out shared pointers to it; further loggers are
 * made on request and not remembered. Callers reach the module through the owner in
 * AcquireLogModule. The destructor writes its last lines through whichever logger is current then.
 */
#include "log/log_module.h"

#include <string>

#include "lifetime/longevities.h"
#include "log/log_client.h"
#include "log/logger.h"
#include "log/private_logger.h"
#include "mi/module_wrapper.h"

namespace qel::log::detail {
namespace {

constexpr LogSite kModuleSite = make_site("log_module", "85DA1B17", 0);

LogSite site_at(std::uint32_t line) {
  LogSite site = kModuleSite;
  site.line = line;
  return site;
}

}  // namespace

LogModule::LogModule() : logger_(Logger::Create()) {}

LogModule::~LogModule() {
  // SetLogger accepts null, so there may be no logger left to write to.
  std::shared_ptr<ILogger> logger = GetLogger();
  if (!logger) return;
  logger->Log(level::info, site_at(31), std::string_view("LogModule is going to be destroyed."));
  logger->Log(level::info, site_at(32), std::string_view(std::string(117, '=')));
}

std::shared_ptr<ILogger> LogModule::CreateLogger() { return Logger::Create(); }

std::shared_ptr<ILogger> LogModule::GetLogger() {
  std::lock_guard guard(lock_);
  return logger_;
}

void LogModule::SetLogger(std::shared_ptr<ILogger> logger) {
  // A logger of the module's own kind notes its levels itself; what another takes is not known.
  if (logger && dynamic_cast<Logger*>(logger.get()) == nullptr) note_enabled_level(level::debug);
  // Declared before the guard, so it is destroyed after the unlock: if this was the last
  // reference, the old logger's destructor, which may join a writer thread, runs without lock_
  // held.
  std::shared_ptr<ILogger> previous;
  std::lock_guard guard(lock_);
  previous = std::exchange(logger_, std::move(logger));
}

std::shared_ptr<ILogger> LogModule::CreatePrivateLogger() { return PrivateLogger::Create(); }

std::shared_ptr<ILogModule> AcquireLogModule() {
  using owner = mi::ModuleWrapper<LogModule, ILogModule, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::log_module_owner>;
  return owner::Acquire();
}

}  // namespace qel::log::detail
