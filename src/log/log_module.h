// The log module: owns the process's current logger and creates further ones.
#pragma once

#include <memory>
#include <mutex>

#include "log/logger_interface.h"
#include "mi/interfaces.h"
#include "mi/module_interface.h"
#include "mi/module_lifetime.h"

namespace qel::log::detail {

// A framework module, reached through LogModuleInterface.
class ILogModule : public ModuleInterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<ILogModule>) const { return 1; }
  // A new logger with default settings.
  virtual std::shared_ptr<ILogger> CreateLogger() = 0;
  // A copy of the current logger's pointer.
  virtual std::shared_ptr<ILogger> GetLogger() = 0;
  virtual void SetLogger(std::shared_ptr<ILogger> logger) = 0;
  // A new private logger with default settings.
  virtual std::shared_ptr<ILogger> CreatePrivateLogger() = 0;
};

class LogModule : public mi::Module<ILogModule> {
 public:
  // Starts with a logger of default settings as the current one.
  LogModule();
  // Logs "LogModule is going to be destroyed." and a rule of 117 "=", then lets the logger go
  // (it lives on while others hold it).
  ~LogModule() override;
  LogModule(const LogModule&) = delete;
  LogModule& operator=(const LogModule&) = delete;

  std::shared_ptr<ILogger> CreateLogger() override;
  std::shared_ptr<ILogger> GetLogger() override;
  void SetLogger(std::shared_ptr<ILogger> logger) override;
  std::shared_ptr<ILogger> CreatePrivateLogger() override;

 private:
  std::mutex lock_;
  std::shared_ptr<ILogger> logger_;  // guarded by lock_
};

// The log module held by its owner, the lifetime singleton of longevity 201001, created on
// first use with a logger of default settings. Throws once the owner has been destroyed.
std::shared_ptr<ILogModule> AcquireLogModule();

// The accessor of the log module: no library to load, the module is created at once.
using LogModuleInterface =
    LoadImmediately<ILogModule, &AcquireLogModule, &mi::detail::GetModuleLifetimeObject, mi::EmptyLibraryDescriptor>;

}  // namespace qel::log::detail

QEL_INTERFACE_IDENTITY(qel::log::detail::ILogModule, 1);
