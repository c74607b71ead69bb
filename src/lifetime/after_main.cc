/*
 * Keeps actions on a lock-free stack: adding pushes at the head, and the run pops one node at a
 * time until the stack is empty. An action added by a running action is therefore picked up in the
 * same run. A standard exception from an action ends the run, and the actions not yet popped stay
 * on the stack.
 */
#include "lifetime/after_main.h"

#include <memory>

namespace qel::main::impl {
namespace {

std::atomic<at_exit_action_node*> after_main_head{nullptr};

}  // namespace

// Constructed inside the handler, so std::nested_exception captures the action's exception.
at_exit_action_node::action_failed_exception::action_failed_exception()
    : exceptions::fatal(
          "qel::main::impl::at_exit_action_node::action_failed_exception::action_failed_exception: "
          "atexit action throws exception!") {}

at_exit_action_node::action_failed_exception::~action_failed_exception() = default;

void at_exit_action_node::add(std::function<void()> action) {
  auto* node = new at_exit_action_node(std::move(action));
  node->next_ = after_main_head.load(std::memory_order_relaxed);
  // A failed exchange stores the current head in node->next_, so the loop needs no body.
  while (
      !after_main_head.compare_exchange_weak(node->next_, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void at_exit_action_node::run() { action_(); }

void at_exit_action_node::run_all() {
  for (;;) {
    at_exit_action_node* head = after_main_head.load(std::memory_order_acquire);
    do {
      if (head == nullptr) return;
    } while (!after_main_head.compare_exchange_weak(head, head->next_, std::memory_order_acq_rel,
                                                    std::memory_order_acquire));
    // Taken over before the action runs, so the node is freed even when the action throws.
    std::unique_ptr<at_exit_action_node> node(head);
    try {
      node->run();
    } catch (const std::exception&) {
      throw action_failed_exception();
    }
  }
}

}  // namespace qel::main::impl
