#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "settings.h"

namespace agent::tools::endpoint {

struct RecordedRequest;

// What the dashboard page shows, built up from the requests as they arrive: the agents and their
// heartbeats, every metric series, the process inventory, plugin events, the assistant tasks and
// the requests whose signature failed. Every collection is bounded, so an agent that posts without
// end (or many of them) costs a fixed amount of memory. Thread-safe.
class Dashboard {
 public:
  static constexpr std::size_t kMaxAgents = 64;
  static constexpr std::size_t kMaxSeries = 512;
  static constexpr std::size_t kMaxPointsPerSeries = 400;
  static constexpr std::size_t kMaxEvents = 200;
  static constexpr std::size_t kMaxVanished = 200;
  static constexpr std::size_t kMaxSignatureFailures = 200;
  static constexpr std::size_t kMaxTasks = 300;
  static constexpr std::size_t kMaxTaskHistory = 40;
  static constexpr std::size_t kMaxProcessNames = 2000;
  static constexpr std::size_t kMaxText = 64 << 10;  // bytes kept of one task output or command
  static constexpr std::size_t kMaxField = 4096;     // bytes kept of any other text

  // `started` (milliseconds since 1970) tells a page that the endpoint it talks to was restarted.
  explicit Dashboard(std::int64_t started);

  // Every request the endpoint stored. Data is taken in only from requests that were answered
  // with success; every endpoint request counts for its agent's signature record.
  void Take(const RecordedRequest& rec);
  void TasksQueued(const std::vector<PulledTask>& tasks, std::int64_t time);
  void TasksHandedOut(const std::vector<PulledTask>& tasks, std::string_view instance, std::int64_t time);
  // Task id of a known invocation, "" when none.
  std::string TaskIdOf(std::string_view invocation_id) const;

  // The page's view as JSON. Metric points are those taken after `since` (a "seq" of an earlier
  // view of the same "started"); everything else is sent whole.
  std::string StateJson(std::uint64_t since) const;

 private:
  struct Point {
    std::uint64_t seq = 0;
    std::int64_t received = 0;
    std::int64_t collect_time = 0;
    double value = 0;
  };
  struct Series {
    std::string kind;     // "aggregated" or "detail"
    std::string group;    // "host", "volume", "process" or "plugin"
    std::string name;     // as sent
    std::string origin;   // the plain metric name
    std::string subject;  // mount point, process hash, plugin prefix; "" for host series
    std::string custom_proc_name;
    std::string unit;
    std::string instance;
    std::set<std::string> legacy_names;
    std::deque<Point> points;
  };
  struct Signatures {
    std::uint64_t valid = 0;
    std::uint64_t invalid = 0;
    std::string last_error;
    std::int64_t last_error_time = 0;
  };
  struct Agent {
    std::string status;
    std::string version;
    std::string os_name;
    std::string os_arch;
    std::int64_t heartbeat_time = 0;  // "time" of the latest heartbeat
    std::int64_t heartbeat_received = 0;
    std::uint64_t heartbeats = 0;
    std::string assistant_status;
    std::string assistant_user;
    std::int64_t assistant_pid = 0;
    std::string hostname;
    std::string ip;
    std::int64_t assistant_received = 0;
    Signatures signatures;
  };
  struct InventoryEntry {
    std::string hash;
    std::int32_t pid = 0;
    std::string name;
    std::string cmdline;
    std::int64_t create_time = 0;
  };
  struct Inventory {
    std::int64_t received = 0;
    std::vector<InventoryEntry> processes;
  };
  struct Vanished {
    std::int64_t received = 0;
    std::string instance;
    InventoryEntry process;
  };
  struct Event {
    std::int64_t received = 0;
    core::json::Json value;  // the event as decoded, every text clipped
  };
  struct SignatureFailure {
    std::int64_t time = 0;
    std::string method;
    std::string path;
    std::string instance;
    std::string access_key;
    std::string reason;
    std::int64_t status = 0;
  };
  struct HistoryEntry {
    std::int64_t time = 0;
    std::string state;
    std::string note;
  };
  struct Task {
    std::string task_id;
    std::string command_word;  // "RUN_SHELL", "CANCEL", ...
    std::string command;
    std::string work_path;
    std::string cron;
    std::int64_t timeout = 0;
    std::string target;  // the invocation a cancel names
    std::string instance;
    std::string state;
    std::string output;
    std::uint64_t dropped_history = 0;
    std::deque<HistoryEntry> history;
  };
  struct Known {
    std::string name;
    std::int32_t pid = 0;
  };

  Agent* AgentFor(const std::string& instance);  // nullptr when the table is full
  Task* TaskFor(const std::string& invocation_id);
  void AddHistory(Task& task, std::int64_t time, std::string state, std::string note);
  // Each gives false when the body is not what its route carries.
  bool TakeMetrics(std::int64_t received, const core::json::Json& doc, bool detail);
  bool TakeInventory(std::int64_t received, const core::json::Json& doc);
  bool TakeEvents(std::int64_t received, const core::json::Json& doc);
  bool TakeReply(std::int64_t received, const core::json::Json& doc);
  bool TakeHeartbeat(std::int64_t received, const core::json::Json& doc);
  bool TakeAssistantHeartbeat(std::int64_t received, const core::json::Json& doc);

  const std::int64_t started_;
  mutable std::mutex mutex_;
  std::uint64_t seq_ = 0;                                 // guarded by mutex_
  std::uint64_t dropped_series_ = 0;                      // guarded by mutex_
  std::uint64_t undecodable_ = 0;                         // guarded by mutex_
  std::map<std::string, Agent> agents_;                   // guarded by mutex_
  std::map<std::string, Series> series_;                  // guarded by mutex_; key: kind, name
  std::map<std::string, Inventory> inventories_;          // guarded by mutex_; key: instance
  std::map<std::string, Known> process_names_;            // guarded by mutex_; key: process hash
  std::deque<Vanished> vanished_;                         // guarded by mutex_; newest first
  std::deque<Event> events_;                              // guarded by mutex_; newest first
  std::deque<SignatureFailure> signature_failures_;       // guarded by mutex_; newest first
  std::map<std::string, Task> tasks_;                     // guarded by mutex_; key: invocation
  std::deque<std::string> task_order_;                    // guarded by mutex_; oldest first
};

}  // namespace agent::tools::endpoint
