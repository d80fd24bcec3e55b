#pragma once

#include <functional>
#include <memory>
#include <string>

#include "assistant/config/assistant_config.h"
#include "assistant/heartbeat/heartbeat.h"
#include "assistant/task/task.h"
#include "assistant/utils/request_utils.h"
#include "core/config/config_store.h"
#include "core/http/transport.h"
#include "core/manager/service.h"
#include "runtime/channel.h"
#include "runtime/files.h"
#include "runtime/launcher.h"
#include "runtime/task_group.h"
#include "runtime/timings.h"

namespace agent::assistant {

struct AssistantDeps {
  core::config::ConfigStore& general_config;
  core::http::HttpTransport& transport;
  runtime::Clock& clock;
  runtime::Threads& threads;  // starts every task of the assistant
  // What shell tasks are started through, and what conf_assistant.json is read through.
  runtime::Launcher& launcher;
  runtime::Files& files;
  runtime::AssistantTimings timings;
  // Directory of conf_assistant.json (the agent's directory, forward slashes).
  std::string config_dir;
  // Endpoint of the monitoring configuration: the assistant endpoint when conf_assistant.json
  // cannot be read. Waits for the monitoring configuration's first load (until a stop).
  std::function<std::string(std::stop_token)> monitoring_endpoint;
  // Zone of the cron schedulers; null means "Asia/Shanghai" (the local zone without it).
  const platform::TimeZone* cron_zone = nullptr;
};

// The remote task assistant, registered as "assistant". Init loads conf_assistant.json (it may
// wait config_retry); Start starts the heartbeat, pull and reply tickers and returns. The
// referenced configuration store and transport must outlive the assistant.
//
// Production never stops it. Destroying it (tests) stops every task it started, ends the
// commands still running and waits for all of them.
class Assistant : public core::manager::Service {
 public:
  explicit Assistant(AssistantDeps deps);
  ~Assistant() override;

  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  void Init() override;
  void Start() override;

  // The switch queue: heartbeat cycles post to it, the pull ticker takes from it.
  runtime::Channel<bool>& Switch() { return switch_; }
  task::TaskStore& Tasks() { return *store_; }
  config::AssistantConfigStore& Config() { return config_; }

 private:
  const AssistantDeps deps_;
  config::AssistantConfigStore config_;
  const utils::Link link_;
  // Every task of the assistant (tickers, cycles, execution listeners, command completions),
  // shared with the store and the commands that start more; torn down by ~Assistant.
  const std::shared_ptr<runtime::TaskGroup> workers_ =
      std::make_shared<runtime::TaskGroup>(deps_.threads, runtime::TaskGroup::AtEnd::kLeave);
  runtime::Channel<bool> switch_{1};
  heartbeat::Heartbeater heartbeater_;
  std::shared_ptr<task::TaskStore> store_;
  bool started_ = false;
};

}  // namespace agent::assistant
