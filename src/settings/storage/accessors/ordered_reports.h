// The change records of one store handed to its callback in the order they were worked out.
//
// A thread works out its records under the store's own lock and queues them there; after that
// lock it delivers. One thread delivers at a time, every queued batch oldest first: a thread that
// finds another delivering leaves its records to that one and returns at once. So no thread waits
// for another's callback, and a callback may use the store again (what it makes the store work
// out is queued and delivered by the loop it runs in).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "qel_test_hooks.h"
#include "settings/storage/accessors/accessor.h"

namespace qel::settings_accessor {

class ordered_reports {
 public:
  using Records = std::vector<Change::Record>;
  using Notify = std::function<void(const Change::Record&)>;

  // Under the lock that orders the work: the records go after every batch queued before.
  void queue(Records records);
  // Outside that lock: delivers every queued batch, unless another thread is delivering. An
  // exception of `notify` stops none of the records; the first one is thrown once all are out.
  void deliver(const Notify& notify);

#if QEL_TEST_HOOKS
  // Called when a thread leaves queued records to the delivery of another (null: none).
  static void set_left_to_other_hook(std::function<void()> hook);
#endif

 private:
  std::mutex lock_;  // guards the two fields below
  std::deque<Records> queued_;
  bool delivering_ = false;
};

}  // namespace qel::settings_accessor
