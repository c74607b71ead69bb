// The helper program's commands of a debugging tool: redirecting requests of another process to
// this one, monitoring another process's routing and reporting the records that arrive (their
// JSON on one line), and local snowballs for a process that is monitored.
#include <json/writer.h>

#include <string>

#include "event_routing/client.h"
#include "event_routing/rpc/testdata/rpc_peer.h"
#include "event_routing/rpc/tools/monitoring.h"
#include "event_routing/rpc/tools/monitoring_event_data.h"
#include "event_routing/rpc/tools/redirection.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"

namespace rpc_peer {
namespace {

namespace rpc = event_routing::rpc;

// "-" stands for the empty text.
std::string word_of(std::istringstream& words) {
  std::string word;
  words >> word;
  return word == "-" ? std::string() : word;
}

// Parameters that name the claimed sender endpoint (none for an empty name): the sending side
// keeps a sender name it finds.
event_routing::routing_parameters claimed_sender(const std::string& claimed) {
  if (claimed.empty()) return {};
  return {{"rpc_sender_endpoint_full_name", {0, claimed}}};
}

template <typename In>
bool send_to(const std::string& target, const std::string& path, const In& value, serialization::holder_ptr& output,
             const event_routing::routing_parameters& parameters = {}) {
  serialization::holder_ptr input;
  *serialization::make_data<In>(input) = value;
  serialization::holder_ptr error;
  return current->SendRequest(named(target), 0, path, input, output, error, parameters);
}

void redirect(std::istringstream& words) {
  std::string target, path;
  words >> target >> path;
  const std::string prefix = word_of(words);
  serialization::holder_ptr output;
  if (!send_to(target, rpc::kRedirectRequestPath, rpc::redirect_request_input{path, prefix}, output))
    return say("unhandled");
  const rpc::redirect_answer* answer = serialization::data_cast<rpc::redirect_answer>(output);
  say(answer == nullptr ? "no answer" : answer->first ? "redirected" : "refused");
}

// redirect-many <count> <target> <path prefix> <prefix> <claimed tool>|-: redirects of the paths
// <path prefix>0, 1, ..., each naming the claimed tool when one is given; "redirected <n> refused <m>".
void redirect_many(std::istringstream& words) {
  int count = 0;
  std::string target, path_prefix, prefix;
  words >> count >> target >> path_prefix >> prefix;
  const event_routing::routing_parameters parameters = claimed_sender(word_of(words));
  int redirected = 0;
  for (int i = 0; i < count; ++i) {
    serialization::holder_ptr output;
    send_to(target, rpc::kRedirectRequestPath, rpc::redirect_request_input{path_prefix + std::to_string(i), prefix},
            output, parameters);
    const rpc::redirect_answer* answer = serialization::data_cast<rpc::redirect_answer>(output);
    if (answer != nullptr && answer->first) ++redirected;
  }
  say("redirected " + std::to_string(redirected) + " refused " + std::to_string(count - redirected));
}

void clear_redirect(std::istringstream& words) {
  std::string target, path;
  words >> target >> path;
  serialization::holder_ptr output;
  const bool handled = send_to(target, rpc::kClearRequestRedirectionPath, rpc::clear_redirection_input{path}, output);
  say(handled && serialization::data_cast<rpc::clear_redirection_answer>(output) ? "cleared" : "unhandled");
}

// monitor start|stop event|request|snowball <target> <mask> <monitor path> [<channel>]
void monitor(std::istringstream& words) {
  std::string action, kind, target, mask, monitor_path;
  words >> action >> kind >> target >> mask >> monitor_path;
  const std::string channel = word_of(words);
  const bool start = action == "start";
  serialization::holder_ptr output;
  bool handled = false;
  if (kind == "event") {
    const char* path = start ? rpc::impl::kStartChannelEventMonitorPath : rpc::impl::kStopChannelEventMonitorPath;
    handled = send_to(target, path, rpc::channel_monitor_request{channel, mask, monitor_path}, output) &&
              serialization::data_cast<rpc::channel_monitor_reply>(output) != nullptr;
  } else {
    const bool requests = kind == "request";
    const char* path = requests ? (start ? rpc::impl::kStartRequestMonitorPath : rpc::impl::kStopRequestMonitorPath)
                                : (start ? rpc::impl::kStartSnowballMonitorPath : rpc::impl::kStopSnowballMonitorPath);
    handled = send_to(target, path, rpc::message_monitor_request{mask, monitor_path}, output) &&
              serialization::data_cast<rpc::message_monitor_reply>(output) != nullptr;
  }
  say(handled ? "monitoring" : "unhandled");
}

// monitor-many <count> event|request <target> <mask> <monitor path> <channel prefix>|- <claimed monitor>|-: starts,
// each on its own channel (prefix0, prefix1, ...) when a prefix is given, each naming the claimed monitoring
// endpoint when one is given. A refused start is answered by the target's error.
void monitor_many(std::istringstream& words) {
  int count = 0;
  std::string kind, target, mask, monitor_path;
  words >> count >> kind >> target >> mask >> monitor_path;
  const std::string channel_prefix = word_of(words);
  const event_routing::routing_parameters parameters = claimed_sender(word_of(words));
  int started = 0;
  for (int i = 0; i < count; ++i) {
    serialization::holder_ptr output;
    try {
      if (kind == "event") {
        const std::string channel = channel_prefix.empty() ? std::string() : channel_prefix + std::to_string(i);
        send_to(target, rpc::impl::kStartChannelEventMonitorPath,
                rpc::channel_monitor_request{channel, mask, monitor_path}, output, parameters);
      } else {
        send_to(target, rpc::impl::kStartRequestMonitorPath, rpc::message_monitor_request{mask, monitor_path}, output,
                parameters);
      }
      ++started;
    } catch (const std::exception&) {
    }
  }
  say("monitoring " + std::to_string(started) + " refused " + std::to_string(count - started));
}

// A tool knows the records it asks for: their types are registered here.
void watch_records(std::istringstream& words) {
  std::string path;
  words >> path;
  rpc::impl::RegisterEventRecordType();
  rpc::impl::RegisterRequestRecordType();
  rpc::impl::RegisterSnowballRecordType();
  watches.push_back(event_routing::RegisterEventHandler(
      event_routing::GetModule()->GetEventRouting(), nullptr, path,
      [](const std::string& seen, const serialization::const_holder_ptr& data,
         const event_routing::routing_parameters&) {
        count_call(seen);
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["emitUTF8"] = true;
        say("event record " + seen + " " +
            Json::writeString(writer, serialization::GetJsonConversionModule()->DataToJson(data)));
        return false;
      },
      nullptr, "rpc peer"));
  say("ok");
}

void send_snowball(std::istringstream& words) {
  std::string path, text;
  words >> path >> text;
  serialization::holder_ptr output, error;
  event_routing::SendSnowball(path, wide_data(text), output, error, {});
  say("snowball " + text_of(output));
}

}  // namespace

bool run_tools(const std::string& command, std::istringstream& words) {
  if (command == "redirect") {
    redirect(words);
  } else if (command == "redirect-many") {
    redirect_many(words);
  } else if (command == "clear-redirect") {
    clear_redirect(words);
  } else if (command == "monitor") {
    monitor(words);
  } else if (command == "monitor-many") {
    monitor_many(words);
  } else if (command == "watch-records") {
    watch_records(words);
  } else if (command == "send-snowball") {
    send_snowball(words);
  } else {
    return false;
  }
  return true;
}

}  // namespace rpc_peer
