// The after-main list: actions that the program's entry wrapper runs right after `main` has
// returned and before the runtime library's exit processing, newest first.
#pragma once

#include <atomic>
#include <exception>
#include <functional>

#include "root/exceptions.h"

namespace qel::main::impl {

class at_exit_action_node {
 public:
  // Thrown by run_all when an action throws a standard exception, which it carries nested.
  class action_failed_exception : public exceptions::fatal, public std::nested_exception {
   public:
    action_failed_exception();
    ~action_failed_exception() override;
  };

  // Pushes an action; any thread, lock-free.
  static void add(std::function<void()> action);
  // Detaches and runs the actions one by one, newest first, also those added meanwhile.
  static void run_all();
  // Runs this node's action.
  void run();

 private:
  explicit at_exit_action_node(std::function<void()> action) : action_(std::move(action)) {}

  std::function<void()> action_;
  at_exit_action_node* next_ = nullptr;
};

}  // namespace qel::main::impl
