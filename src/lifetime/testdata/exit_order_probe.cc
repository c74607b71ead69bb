// A program that ends like the application: its `main` is entered through a wrapper that runs
// the after-main list once the scenario has returned. It prints, one per line, what happens
// at exit, so that the tests can check the order of destruction from outside.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "lifetime/after_main.h"
#include "lifetime/at_exit.h"
#include "lifetime/guarded_static.h"
#include "lifetime/longevity_levels.h"
#include "lifetime/singleton.h"
#include "platform/errhandlingapi.h"
#include "storage/on_exit.h"

namespace {

namespace lt = qel::lifetime;
namespace p = qel::platform;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

template <int Id, std::uint32_t Longevity>
struct probe_object {
  probe_object() = default;
  probe_object(const probe_object&) = delete;
  probe_object& operator=(const probe_object&) = delete;
  ~probe_object() { say("destroyed " + std::to_string(Id) + " (" + std::to_string(Longevity) + ")"); }
};

template <int Id, std::uint32_t Longevity>
using probe = lt::basic_singleton<probe_object<Id, Longevity>, lt::const_longevity_traits<Longevity>>;

// The diagnostic notification of a throwing at-exit action: print its cause and go on.
p::LONG print_diagnostic(p::EXCEPTION_POINTERS* pointers) {
  const p::EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode != 0x60AA0004 || record.NumberParameters < 2) return p::EXCEPTION_CONTINUE_SEARCH;
  say(std::string("diagnostic: ") + reinterpret_cast<const char*>(record.ExceptionInformation[1]));
  return p::EXCEPTION_CONTINUE_EXECUTION;
}

// The program's table of longevities, created in an order that differs from the destruction.
void longevity_table() {
  probe<1, 10>::instance();
  probe<2, 301001>::instance();
  probe<3, 200999>::instance();
  probe<4, 201014>::instance();
  probe<5, 301001>::instance();  // ties with 2: the newer goes first
  probe<6, 201001>::instance();
  probe<7, 100000>::instance();
  lt::create_at_exit_action_node(201005, [] {
    say("throwing action (201005)");
    throw std::runtime_error("action failed");
  });
  probe<8, 200>::instance();
  say("levels handed to the store: " +
      std::to_string(qel::storage::detail::get_on_exit_callback_store()->pending_count()));
}

// on_bexal_dll_unload runs down to 100000; the rest waits for the end of the program.
void unload_threshold() {
  probe<1, 10>::instance();
  probe<2, 100000>::instance();
  probe<3, 99999>::instance();
  probe<4, 201001>::instance();
  lt::impl::at_exit_actions::execute(100000);
  say("unloaded");
}

// An action that registers a node above its own longevity: that node runs next.
void pushed_while_running() {
  probe<1, 500>::instance();
  lt::create_at_exit_action_node(1000, [] {
    say("action 1000");
    lt::create_at_exit_action_node(2000, [] { say("action 2000 pushed by 1000"); });
  });
  probe<2, 1500>::instance();
}

// A throwing after-main action ends the run with action_failed_exception.
void failing_after_main() {
  qel::main::impl::at_exit_action_node::add([] { say("after-main 1"); });
  qel::main::impl::at_exit_action_node::add([] { throw std::runtime_error("inner"); });
  qel::main::impl::at_exit_action_node::add([] { say("after-main 3"); });
}

// Registered with the exit handlers before the holder below is constructed, so it runs after
// the holder's static destructor.
void use_holder_after_destruction();
struct registers_first {
  registers_first() { std::atexit(&use_holder_after_destruction); }
} registered_first;

constinit lt::guarded_static_holder<int> holder;
bool holder_used = false;

void use_holder_after_destruction() {
  if (!holder_used) return;
  try {
    holder.get([] { return std::make_shared<int>(2); });
    say("holder after destruction: recreated");
  } catch (const qel::exceptions::fatal& e) {
    char code[16];
    std::snprintf(code, sizeof(code), "%#010x", static_cast<unsigned>(e.code()));
    say(std::string("holder after destruction: ") + e.what() + " " + code);
  }
}

void guarded_holder() {
  holder_used = *holder.get([] { return std::make_shared<int>(1); }) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  p::AddVectoredExceptionHandler(1, &print_diagnostic);
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "table") longevity_table();
  if (scenario == "unload") unload_threshold();
  if (scenario == "pushed") pushed_while_running();
  if (scenario == "after-main") failing_after_main();
  if (scenario == "guarded") guarded_holder();
  say("main returned");
  try {
    qel::main::impl::at_exit_action_node::run_all();
  } catch (const qel::main::impl::at_exit_action_node::action_failed_exception& e) {
    std::string inner;
    try {
      e.rethrow_nested();
    } catch (const std::exception& nested) {
      inner = nested.what();
    }
    say(std::string(e.what()) + " / " + inner);
  }
  say("after-main list done");
  try {
    probe<2, 301001>::instance();
    say("recreated");
  } catch (const lt::object_already_destroyed& e) {
    say(std::string("after teardown: ") + e.what());
  }
  return 0;
}
