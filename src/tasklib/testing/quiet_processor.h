// A task processor for tests whose pool operations do nothing; a subclass says what becomes of
// a submitted task.
#pragma once

#include <functional>
#include <memory>

#include "tasklib/processors/task_processor.h"

namespace qel::tasklib::testing {

class quiet_processor : public mi::Exportable<task_processor_ifc> {
 public:
  void Execute(std::shared_ptr<task_ifc>, bool) override {}
  bool Remove(const std::shared_ptr<task_ifc>&) override { return false; }
  void Close() override {}
  bool IsClosed() override { return false; }
  void CancelAll() override {}
  bool CancelAndWait(std::int64_t) override { return true; }
  bool WaitForThreads(std::int64_t) override { return true; }
  void NotifyResume() override {}
  std::shared_ptr<performance_logger_ifc> GetPerformanceLogger(
      const std::function<std::shared_ptr<performance_logger_ifc>()>&) override {
    return nullptr;
  }
};

}  // namespace qel::tasklib::testing
