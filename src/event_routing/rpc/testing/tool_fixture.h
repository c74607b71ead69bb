// The fixture of the tests in which a second process is a debugging tool of this one: it
// monitors this process's routing or redirects its requests. This process serves "x_end" (and
// "x2_end"), which accept the tools' requests; the tools are helper processes. The fixture
// observes the disconnections that the monitor and redirection objects handled, lets the
// endpoints' calls finish (so every record sent has arrived), and reads the records a tool reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/rpc/testing/jq.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/tools/monitoring.h"

namespace qel::event_routing::rpc::testing {

// The disconnections handled, as (object, connection name) pairs, from construction on. The
// observer may still be running on another thread when a test ends, so what it writes to lives
// for the whole run.
class disconnect_recorder {
 public:
  disconnect_recorder() {
    {
      std::lock_guard guard(log().lock);
      log().seen.clear();
    }
    impl::testing::set_disconnect_observer(&observe);
  }
  ~disconnect_recorder() { impl::testing::set_disconnect_observer(nullptr); }
  disconnect_recorder(const disconnect_recorder&) = delete;
  disconnect_recorder& operator=(const disconnect_recorder&) = delete;

  // Whether the object handled the connection's end within the limit.
  bool wait_for(const std::string& object, const std::wstring& connection,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(log().lock);
    return log().changed.wait_for(guard, limit, [&] {
      for (const auto& [seen_object, seen_connection] : log().seen)
        if (seen_object == object && seen_connection == connection) return true;
      return false;
    });
  }

 private:
  struct shared_log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::wstring>> seen;
  };
  static shared_log& log() {
    static shared_log* const instance = new shared_log;  // never destroyed: see above
    return *instance;
  }
  static void observe(const char* object, const std::wstring& connection) {
    std::lock_guard guard(log().lock);
    log().seen.emplace_back(object, connection);
    log().changed.notify_all();
  }
};

// One record a tool reported: the monitor path it came on and its JSON (the data's envelope).
struct tool_record {
  std::string monitor_path;
  std::string json;
};

class ToolFixture : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    x_ = Open(L"x_end");
    x_->AddAcceptedRequestOrSnoowballMask("debug.*");
  }
  void TearDown() override {
    x_.reset();
    x2_.reset();
    ModuleFixture::TearDown();
  }
  // A second endpoint of this process, which also accepts the tools' requests.
  void OpenSecond() {
    x2_ = Open(L"x2_end");
    x2_->AddAcceptedRequestOrSnoowballMask("debug.*");
  }
  // A tool with an initialized endpoint of that name, reporting the records on "mon.*".
  peer_process& Tool(const std::string& name) {
    peer_process& tool = Peer(name);
    EXPECT_EQ(tool.ask("watch-records mon.*"), "ok");
    return tool;
  }
  // Every call of this process's endpoints has ended: each record sent has been handled by the
  // tool, whose handler reports it before the call returns.
  void Settle() {
    for (const auto& endpoint : {x_, x2_}) {
      if (!endpoint) continue;
      ASSERT_TRUE(endpoint->GetTaskContainer()->get_low_level_container()->wait_all(20'000'000, 0));
    }
  }
  // The records the tool reported so far (after Settle: all that were sent), in arrival order.
  static std::vector<tool_record> Records(peer_process& tool) {
    EXPECT_NE(tool.ask("pid"), "timed out");  // every line before the reply is read
    std::vector<tool_record> records;
    for (std::string line; (line = tool.read_event(std::chrono::milliseconds(0))) != "timed out";) {
      if (!line.starts_with("record ")) continue;
      const std::size_t blank = line.find(' ', 7);
      records.push_back({line.substr(7, blank - 7), line.substr(blank + 1)});
    }
    return records;
  }
  // The paths of the records on one monitor path as JSON strings, sorted (records of distinct
  // messages may arrive in any order).
  static std::vector<std::string> PathsOn(const std::vector<tool_record>& records, const std::string& monitor_path) {
    std::vector<std::string> paths;
    for (const tool_record& record : records)
      if (record.monitor_path == monitor_path) paths.push_back(Field(record, ".data[0].path"));
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // A jq filter's one-line result without the line feed.
  static std::string Field(const tool_record& record, const std::string& filter) {
    std::string out = jq_text(record.json, "(" + filter + ")");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::shared_ptr<impl::RpcEndpoint> x_;
  std::shared_ptr<impl::RpcEndpoint> x2_;
};

}  // namespace qel::event_routing::rpc::testing
