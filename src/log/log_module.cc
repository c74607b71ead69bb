#include "log/log_module.h"

#include <string>

#include "log/logger.h"
#include "log/private_logger.h"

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
  std::shared_ptr<ILogger> previous;
  std::lock_guard guard(lock_);
  previous = std::exchange(logger_, std::move(logger));
}

std::shared_ptr<ILogger> LogModule::CreatePrivateLogger() { return PrivateLogger::Create(); }

// SEAM(lifetime singletons): the owner becomes the lifetime singleton ModuleWrapper<LogModule>
// of longevity 201001 registered with the module lifetime object; until then a function-local
// static that lives until the static destructors run.
std::shared_ptr<ILogModule> AcquireLogModule() {
  static const std::shared_ptr<ILogModule> module = std::make_shared<LogModule>();
  return module;
}

}  // namespace qel::log::detail
