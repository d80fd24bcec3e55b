#include "assistant/assistant.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "assistant/task/cycles.h"
#include "core/config/general_config.h"
#include "core/logs/loggers.h"

namespace agent::assistant {

namespace {
// How long teardown waits for the tasks: in-flight requests end within the HTTP time-outs.
constexpr std::chrono::seconds kTeardownLimit{60};
}  // namespace

Assistant::Assistant(AssistantDeps deps)
    : deps_(std::move(deps)),
      config_(deps_.config_dir, deps_.clock, deps_.files, deps_.timings.config_retry, deps_.monitoring_endpoint),
      link_{config_, deps_.general_config, deps_.transport, deps_.clock},
      heartbeater_(link_),
      store_(task::TaskStore::Create(workers_, deps_.clock, deps_.threads, deps_.launcher, deps_.cron_zone,
                                     [&config = deps_.general_config] {
                                       return std::vector<std::pair<std::string, std::string>>{
                                           {core::config::kInstanceIdVariable, config.GetConfig()->InstanceId}};
                                     })) {}

Assistant::~Assistant() {
  if (!workers_->StopAndWait(kTeardownLimit)) {
    core::logs::Assistant().error("Assistant tasks still running after {}s at teardown", kTeardownLimit.count());
  }
  // Cron activations may still hold the task map for a moment; stop the schedulers now so none
  // starts once the assistant is gone.
  task::TaskLock lock = store_->Lock();
  for (auto& [id, t] : store_->TaskMap(lock)) {
    if (auto* scheduler = t->Cron(lock)) scheduler->Stop();
  }
}

void Assistant::Init() { config_.InitConfig(workers_->StopToken()); }

void Assistant::Start() {
  if (started_) return;
  started_ = true;
  const auto timings = deps_.timings;
  workers_->Go("assistant heartbeat ticker", [this, timings](std::stop_token stop) {
    heartbeat::SendHBTicker(heartbeater_, switch_, timings.heartbeat, *workers_, stop);
  });
  workers_->Go("assistant pull ticker", [this, timings](std::stop_token stop) {
    task::PullTasksTicker(link_, store_, switch_, timings.pull, stop);
  });
  workers_->Go("assistant reply ticker", [this, timings](std::stop_token stop) {
    task::ReplyTaskTicker(link_, store_, timings.reply, stop);
  });
}

}  // namespace agent::assistant
