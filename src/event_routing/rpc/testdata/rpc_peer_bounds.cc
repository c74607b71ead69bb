// The helper program's commands of a peer with many endpoint names, and the serving side's
// counts of what a peer holds there: the resend targets and connection records it made; and of
// many peer processes at once, children of this one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/testdata/rpc_peer.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "root/text.h"

namespace rpc_peer {
namespace {

namespace rpc = event_routing::rpc;
namespace impl = event_routing::rpc::impl;

// The endpoints made by "names", by name; only the command thread uses them.
std::map<std::string, std::shared_ptr<impl::RpcEndpoint>> named_endpoints;

std::string name_of(const std::string& prefix, int n) { return prefix + std::to_string(n); }

// names <count> <prefix>: the endpoints <prefix>0 .. <prefix><count - 1>, trusting everybody.
void names(std::istringstream& words) {
  int count = 0;
  std::string prefix;
  words >> count >> prefix;
  for (int n = 0; n < count; ++n) {
    const std::string name = name_of(prefix, n);
    if (named_endpoints.count(name) != 0) continue;
    named_endpoints[name] = std::dynamic_pointer_cast<impl::RpcEndpoint>(
        rpc::GetRpcModule()->CreateEndpoint(named(name), 0, 0, 0, [](std::uint32_t) { return true; }, {}));
  }
  say("ok");
}

// names-ask <count> <prefix> <asks> <mask prefix> <peer> <names per connection>: under each of
// those names in turn, a Connect of interface A to the peer (the names share connections, so many
// can be had), then asks over its context for the masks <mask prefix>0 .. <mask prefix><asks - 1>
// to be resent to that name; "asked <succeeded> <failed>" (the asks of a refused name fail).
void names_ask(std::istringstream& words) {
  int count = 0, asks = 0, per_connection = 1;
  std::string prefix, mask, peer;
  words >> count >> prefix >> asks >> mask >> peer >> per_connection;
  const rpc::full_endpoint_descr target = impl::FullDescrFromConnectionName(root::to_wide(peer));
  impl::binding_handle binding;
  int succeeded = 0;
  for (int n = 0; n < count; ++n) {
    if (n % std::max(per_connection, 1) == 0) binding = impl::binding_handle(impl::CreateBindingHandle(target));
    const std::wstring name = root::to_wide(name_of(prefix, n));
    void* context = impl::Connect(impl::context_interface::a, binding.get(), name, 1);
    if (context == nullptr) continue;
    for (int i = 0; i < asks; ++i)
      if (impl::AskForResending(context, name_of(mask, i), name, 0) == 0) ++succeeded;
  }
  say("asked " + std::to_string(succeeded) + " " + std::to_string(count * asks - succeeded));
}

// connect-names <peer> <count> <prefix>: Connects of interface A under each of those names, all
// over one connection; "connected <contexts> <refused>".
void connect_names(std::istringstream& words) {
  int count = 0;
  std::string peer, prefix;
  words >> peer >> count >> prefix;
  const impl::binding_handle binding(impl::CreateBindingHandle(impl::FullDescrFromConnectionName(root::to_wide(peer))));
  int contexts = 0;
  for (int n = 0; n < count; ++n) {
    if (impl::Connect(impl::context_interface::a, binding.get(), root::to_wide(name_of(prefix, n)), 1) != nullptr)
      ++contexts;
  }
  say("connected " + std::to_string(contexts) + " " + std::to_string(count - contexts));
}

// target-count <mask prefix> <count>: the event targets of those masks at the current endpoint.
void target_count(std::istringstream& words) {
  std::string mask;
  int count = 0;
  words >> mask >> count;
  auto* endpoint = dynamic_cast<impl::RpcEndpoint*>(current.get());
  if (endpoint == nullptr) return say("no endpoint");
  std::size_t targets = 0;
  for (int i = 0; i < count; ++i)
    targets += endpoint->ResendEntryState(rpc::notification_type::event, name_of(mask, i)).first;
  say("targets " + std::to_string(targets));
}

// records <pid>: the connection records of that process's clients at the current endpoint.
void records(std::istringstream& words) {
  std::uint32_t pid = 0;
  words >> pid;
  auto* endpoint = dynamic_cast<impl::RpcEndpoint*>(current.get());
  if (endpoint == nullptr) return say("no endpoint");
  say("records " + std::to_string(endpoint->GetServerSecureContextManager()->RecordsOf(pid)));
}

// ---- many processes ----

// The children forked, each with the pipe its answer comes on; only the command thread uses them.
struct forked_child {
  pid_t pid;
  int answers;
};
std::vector<forked_child> children;

bool single_threaded() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8)) == 1;
  return false;
}

// The child's part: its answers go to the pipe, its commands come from the line; then it stays,
// holding what it made, until it is ended.
[[noreturn]] void run_child(int answers, const std::string& commands, int number) {
  std::vector<std::string> lines;
  std::istringstream items(commands);
  for (std::string line; std::getline(items, line, ';');) lines.push_back(line);
  // Only the last command's answer reaches the parent.
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::string& line = lines[index];
    ::dup2(index + 1 == lines.size() ? answers : nowhere, STDOUT_FILENO);
    for (std::size_t at; (at = line.find("{n}")) != std::string::npos;) line.replace(at, 3, std::to_string(number));
    std::istringstream words(line);
    std::string command;
    words >> command;
    try {
      run(command, words);
    } catch (const std::exception& failure) {
      say(failure_text(failure));
    }
  }
  for (;;) ::pause();
}

// A line from the descriptor (without its end); empty at its end.
std::string line_from(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The words of the first answer, each number replaced by the sum of that word over all answers.
std::string summed(const std::vector<std::string>& answers) {
  std::vector<std::string> words;
  std::vector<long long> sums;
  for (const std::string& answer : answers) {
    std::istringstream items(answer);
    std::size_t index = 0;
    for (std::string word; items >> word; ++index) {
      const bool number =
          !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
      if (index >= words.size()) {
        words.push_back(word);
        sums.push_back(0);
      }
      if (number) sums[index] += std::stoll(word);
    }
  }
  std::string line;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const bool number = std::isdigit(static_cast<unsigned char>(words[index][0])) != 0;
    if (index != 0) line += ' ';
    line += number ? std::to_string(sums[index]) : words[index];
  }
  return line;
}

// fork <count> <commands>: children of this process (which must run no other thread, so that
// each child starts clean), each a peer process of its own, started once the one before has
// answered; the sum of their last answers.
void fork_children(std::istringstream& words) {
  int count = 0;
  words >> count;
  std::string commands;
  std::getline(words, commands);
  if (!single_threaded()) return say("fork refused: the process runs threads");
  std::fflush(stdout);
  std::vector<std::string> answers;
  for (int n = 0; n < count; ++n) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return say("fork failed");
    const pid_t pid = ::fork();
    if (pid < 0) return say("fork failed");
    if (pid == 0) {
      ::close(pipe_ends[0]);
      for (const forked_child& child : children) ::close(child.answers);
      run_child(pipe_ends[1], commands, n);
    }
    ::close(pipe_ends[1]);
    children.push_back({pid, pipe_ends[0]});
    // One after another: what the server holds for them adds up, not the threads that serve them.
    answers.push_back(line_from(pipe_ends[0]));
  }
  say(summed(answers));
}

// unfork: the children end; "ok".
void end_children() {
  for (const forked_child& child : children) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.answers);
  }
  children.clear();
  say("ok");
}

}  // namespace

void release_bounds() {
  named_endpoints.clear();
  for (const forked_child& child : children) ::kill(child.pid, SIGKILL);
}

bool run_bounds(const std::string& command, std::istringstream& words) {
  if (command == "names") {
    names(words);
  } else if (command == "names-ask") {
    names_ask(words);
  } else if (command == "connect-names") {
    connect_names(words);
  } else if (command == "target-count") {
    target_count(words);
  } else if (command == "records") {
    records(words);
  } else if (command == "fork") {
    fork_children(words);
  } else if (command == "unfork") {
    end_children();
  } else {
    return false;
  }
  return true;
}

}  // namespace rpc_peer
