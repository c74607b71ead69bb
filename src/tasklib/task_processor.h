// The interface of a task processor (a pool of worker threads with a priority queue), as far
// as tasks and their continuations use it. The processors themselves live in the tasks module.
#pragma once

#include <cstdint>
#include <memory>

#include "mi/interfaces.h"

namespace qel::tasklib {

class task_ifc;

class task_processor_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_processor_ifc>) const { return 4; }
  // Queues the task (urgent ones first); task_is_already_submitted when it belongs to another
  // processor.
  virtual void Submit(std::shared_ptr<task_ifc> task, bool urgent) = 0;
  // Attaches the task to this processor and runs it now, on the calling thread.
  virtual void Execute(std::shared_ptr<task_ifc> task, bool signal_end) = 0;
  // Takes the task out of the queue; false when it is not queued.
  virtual bool Remove(const std::shared_ptr<task_ifc>& task) = 0;
};

}  // namespace qel::tasklib
