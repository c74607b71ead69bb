// The alternate signal stacks of the project's threads (declared in thread_start.h).
#include "platform/thread_start.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qel::platform {
namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The guard page lies below the stack (stacks grow down): a handler that runs out of it faults
// there instead of writing over whatever was mapped below.
std::size_t mapping_size() { return page_size() + THREAD_SIGNAL_STACK_SIZE; }

bool has_signal_stack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

// Maps a stack and makes it the calling thread's; the mapping, or null when the thread has one
// already or none can be made (the thread then runs without: an overflow on it is not dumped).
// Untouched pages of the mapping cost no memory: only what a signal handler has run on is ever
// backed.
void* map_signal_stack() {
  if (has_signal_stack()) return nullptr;
  void* mapping = ::mmap(nullptr, mapping_size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page_size();
  stack.ss_size = THREAD_SIGNAL_STACK_SIZE;
  if (::mprotect(stack.ss_sp, stack.ss_size, PROT_READ | PROT_WRITE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, mapping_size());
    return nullptr;
  }
  return mapping;
}

}  // namespace

thread_signal_stack::thread_signal_stack() : mapping_(map_signal_stack()) {}

// Runs at the end of the thread's body, never on the signal stack itself.
thread_signal_stack::~thread_signal_stack() {
  if (mapping_ == nullptr) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping_) + page_size()) {
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    ::sigaltstack(&disabled, nullptr);
  }
  ::munmap(mapping_, mapping_size());
}

void keep_a_signal_stack() { map_signal_stack(); }

}  // namespace qel::platform
