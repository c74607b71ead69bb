// The log module: owns the process's current logger and creates further ones.
#pragma once

#include <memory>
#include <mutex>

#include "log/logger_interface.h"

namespace qel::log::detail {

// SEAM(module interfaces): becomes a qel::mi::IModule reached through
// qel::mi::ModuleInterface<ILogModule> (LoadImmediately, EmptyLibraryDescriptor) once the
// module framework is in place.
class ILogModule {
 public:
  virtual ~ILogModule() = default;
  // A new logger with default settings.
  virtual std::shared_ptr<ILogger> CreateLogger() = 0;
  // A copy of the current logger's pointer.
  virtual std::shared_ptr<ILogger> GetLogger() = 0;
  virtual void SetLogger(std::shared_ptr<ILogger> logger) = 0;
  // A new private logger with default settings.
  virtual std::shared_ptr<ILogger> CreatePrivateLogger() = 0;
};

class LogModule : public ILogModule {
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

// The process's log module, created on first use; empty once it has been destroyed at exit.
std::shared_ptr<ILogModule> AcquireLogModule();

}  // namespace qel::log::detail
