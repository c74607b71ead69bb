/*
 * Runs registered actions by descending longevity from a linked list when the program ends.
 * Registration pushes a node at the head, hooks the list into the exit paths once and files the
 * longevity with the levels. A run marks termination, signals the event, then repeatedly picks,
 * unlinks and runs the highest node until none is left at or above the threshold. Other threads
 * may push during a run, but two runs must not overlap, because the inner links are changed
 * without atomic access.
 */
#include "lifetime/at_exit.h"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "lifetime/after_main.h"
#include "lifetime/longevity_levels.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "root/exceptions.h"

namespace qel::lifetime {

at_exit_action_node_base::~at_exit_action_node_base() = default;

namespace impl {

// Constant initialisation lets the flag be read before dynamic initialisers have run.
constinit std::atomic<std::uint8_t> terminating_flag{0};

namespace {

std::atomic<at_exit_action_node_base*> list_head{nullptr};
std::atomic<bool> hooked{false};
std::atomic<std::uint8_t> runtime_exit_flag{0};
std::atomic<platform::HANDLE> termination{nullptr};

void close_termination_event() {
  if (platform::HANDLE event = termination.exchange(nullptr)) platform::CloseHandle(event);
}

void run_at_runtime_exit() {
  // Set before the run so that the actions can already see it; a run started from the after-main
  // list leaves it clear.
  runtime_exit_flag.store(1);
  at_exit_actions::execute(0);
}

// The node with the largest longevity; a later node wins only with a strictly larger one, so
// among equals the node nearest the head (the newest) is chosen.
at_exit_action_node_base* pick_highest(at_exit_action_node_base* head, at_exit_action_node_base*& predecessor) {
  // The head must not be null. Longevities 5, 9, 9, 3 from the head give the first 9 with the 5 as
  // predecessor; a null predecessor means that the head itself was picked.
  at_exit_action_node_base* pick = head;
  predecessor = nullptr;
  for (at_exit_action_node_base *previous = head, *node = head->next; node; previous = node, node = node->next) {
    if (node->longevity() > pick->longevity()) {
      pick = node;
      predecessor = previous;
    }
  }
  return pick;
}

}  // namespace

void at_exit_actions::register_to_c_atexit() {
  if (hooked.exchange(true)) return;
  // The runtime library calls them in reverse: the list runs, then the levels go, then the event.
  std::atexit(&close_termination_event);
  std::atexit(&longevity_levels::destroy);
  std::atexit(&run_at_runtime_exit);
  // This runs the list right after main. The exit handler then takes what was registered since, or
  // the whole list when the program exits without returning from main.
  main::impl::at_exit_action_node::add([] { execute(0); });
}

bool at_exit_actions::runtime_exiting() noexcept { return runtime_exit_flag.load(std::memory_order_relaxed) != 0; }

platform::HANDLE at_exit_actions::termination_event() {
  if (platform::HANDLE event = termination.load(std::memory_order_acquire)) return event;
  platform::HANDLE created =
      platform::CreateEventW(nullptr, platform::TRUE, terminating() ? platform::TRUE : platform::FALSE, nullptr);
  if (created == nullptr)
    exceptions::throw_last_error("Cannot create event");
  platform::HANDLE expected = nullptr;
  if (termination.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return created;
  platform::CloseHandle(created);  // another thread was faster
  // The failed exchange has put the winning thread's handle here, so all callers share one event.
  return expected;
}

void at_exit_actions::push(at_exit_action_node_base* node) noexcept {
  node->next = list_head.load(std::memory_order_relaxed);
  while (!list_head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void at_exit_actions::unlink(at_exit_action_node_base* node, at_exit_action_node_base* predecessor) noexcept {
  // Pushes touch only the head, so a link inside the list can be changed with a plain write.
  if (predecessor != nullptr) {
    predecessor->next = node->next;
    return;
  }
  // On failure the exchange overwrites this with the current head, where the search for the node's
  // new predecessor starts.
  at_exit_action_node_base* head = node;
  if (list_head.compare_exchange_strong(head, node->next, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  // Other threads pushed in front of it meanwhile: the node is now inside the list.
  at_exit_action_node_base* previous = head;
  while (previous->next != node) previous = previous->next;
  previous->next = node->next;
}

void at_exit_actions::run_action(std::unique_ptr<at_exit_action_node_base> node) {
  try {
    node->run();
  } catch (const std::exception&) {
    exceptions::raise_diagnostic("Atexit action throws exception!", node->longevity());
  }
}

void at_exit_actions::execute(std::uint32_t threshold) {
  // The flag goes up before the event is signalled: a thread creating the event meanwhile either
  // sees the flag and creates it signalled, or ends up with the event set here.
  terminating_flag.store(1);
  platform::SetEvent(termination_event());
  for (;;) {
    // Read anew each round, so a node of longevity 20 pushed by a running action of 10 goes ahead
    // of a waiting 8.
    at_exit_action_node_base* head = list_head.load(std::memory_order_acquire);
    if (head == nullptr) return;
    at_exit_action_node_base* predecessor = nullptr;
    at_exit_action_node_base* pick = pick_highest(head, predecessor);
    // The pick is the highest, so the rest are below the threshold too and stay for a later run.
    // With threshold 100, nodes of 300 and 100 run and one of 50 remains.
    if (pick->longevity() < threshold) return;
    unlink(pick, predecessor);
    run_action(std::unique_ptr<at_exit_action_node_base>(pick));
  }
}

void register_at_exit_action_node(std::unique_ptr<at_exit_action_node_base> node) {
  // Read before the push, since a run on another thread may destroy the node as soon as it is in
  // the list.
  const std::uint32_t longevity = node->longevity();
  at_exit_actions::push(node.release());
  at_exit_actions::register_to_c_atexit();
  longevity_levels::file(longevity);
}

}  // namespace impl
}  // namespace qel::lifetime
