#include "assistant/task/cycles.h"

#include <fmt/chrono.h>

#include <chrono>
#include <optional>

#include "core/http/post.h"
#include "core/logs/loggers.h"
#include "runtime/ticker.h"

namespace agent::assistant::task {

namespace logs = core::logs;

namespace {

std::string LocalText(runtime::WallTime now) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(now)));
}

using core::http::PostScript;
using spdlog::level::debug;
using spdlog::level::err;

const PostScript kPullPost{
    .service = "VYN",
    .accepted_statuses = {200},
    .failed = {{err, "[pullTasks]Failed to request, url is {url}, error is {error}"}},
    .sent = {{debug, "[pullTasks]Request send successfully."}},
    .rejected = {{err, "[pullTasks]Request server succeeded but status code is {status}(should be 200), url is {url}"}},
    .rejected_error = "Status code does not match",
    .accepted = {{debug, "[pullTasks] res.StatusCode is: {status}"}},
    .answer = {{debug, "[pullTasks]Response: {body}"}},
    .undecodable = {{err, "[pullTasks]Failed to unmarshal response [{body}], error is {error}."}},
};

const PostScript kReplyPost{
    .service = "VYN",
    .accepted_statuses = {200},
    .failed = {{err, "[ReplyTasks]Failed to request, url is {url}, error is {error}"}},
    .rejected = {{err, "[ReplyTasks]Request server succeeded but status code is {status}(should be 200), url is {url}, "
                       "requestBody is {request}"}},
    .rejected_error = "Status code does not match",
    .answer = {{debug, "[ReplyTasks]Response: {body}"}},
    .undecodable = {{err, "[ReplyTasks]Failed to unmarshal response [{body}], error is {error}."}},
};

}  // namespace

std::vector<TaskPulled> pullTasks(const utils::Link& link) {
  auto& log = logs::Assistant();
  log.debug("[pullTasks]Enter pullTasks");
  const auto general = link.general_config.GetConfig();
  const auto address = link.BuildURL("/task/pull/" + general->InstanceId);
  if (!address) {
    log.debug("[pullTasks]Nothing is pulled: the assistant endpoint is not set");
    return {};
  }
  const std::string& url = *address;

  std::optional<std::string> body;
  if (!general->AppTask.empty()) {
    const PullTaskRequestBody request{.InvokeScope = "APPTASK", .Resources = general->AppTask};
    try {
      body = core::json::Encode(request);
    } catch (const std::exception&) {
      log.error("Failed marshall request body for pull task {}", request.Resources);
      body = std::string();
    }
  }
  log.debug("[pullTasks]Create request successfully.");

  auto decoded = core::http::PostAndDecode<PullTaskRespBody>(link.transport, log, url, std::move(body), kPullPost);
  if (!decoded) return {};
  if (log.should_log(spdlog::level::debug)) log.debug("[pullTasks]Pull task is: {}", core::json::Encode(decoded->Tasks));
  return std::move(decoded->Tasks);
}

void pullTasksExec(const utils::Link& link, TaskStore& store) {
  const auto tasks = pullTasks(link);
  auto& log = logs::Assistant();
  if (log.should_log(spdlog::level::debug)) log.debug("[pullTasksExec] task pulled is: {}", core::json::Encode(tasks));
  store.AddPulled(tasks);
}

void PullTasksTicker(const utils::Link& link, const std::shared_ptr<TaskStore>& store, runtime::Channel<bool>& Switch,
                     runtime::Duration period, std::stop_token stop) {
  bool pulling = false;
  runtime::Ticker ticker(link.clock, period);
  runtime::InFlight cycles(utils::kMaxCyclesInFlight);
  while (ticker.Wait(stop)) {
    if (pulling) {
      if (auto slot = cycles.TryTake()) {
        logs::Assistant().info("Pull tasks starts at {}", LocalText(link.clock.WallNow()));
        store->Workers().Go("assistant pull", std::move(*slot), [link, store] { pullTasksExec(link, *store); });
      } else {
        logs::Assistant().warn("Pull tasks skipped at {}: {} earlier pulls have not ended", LocalText(link.clock.WallNow()),
                               cycles.Held());
      }
    }
    if (auto value = Switch.TryReceive()) {
      pulling = *value;
      logs::Assistant().debug("Pull tasks switch is: {}", pulling);
    }
  }
}

ReplyTaskRequestBody getTasks(const utils::Link& link, TaskStore& store) {
  ReplyTaskRequestBody body;
  body.InstanceID = link.general_config.GetConfig()->InstanceId;
  TaskLock lock = store.Lock();
  for (const auto& [invocation, task] : store.TaskMap(lock)) {
    if (!task) {
      logs::Assistant().warn("Task is empty.(TaskInvocationID:{})", invocation);
      break;
    }
    body.Tasks.push_back(ReplyTask{.TaskID = task->Pulled().TaskID,
                                   .InvocationID = task->Pulled().InvocationID,
                                   .Status = task->getTaskState(lock),
                                   .ErrNum = "",
                                   .Output = task->getTaskOutput(lock)});
  }
  return body;
}

std::expected<ReplyTaskRespBody, std::string> replyTasks(const utils::Link& link, const ReplyTaskRequestBody& body) {
  auto& log = logs::Assistant();
  const auto address = link.BuildURL("/task/reply");
  if (!address) {
    log.debug("[ReplyTasks]Nothing is replied: the assistant endpoint is not set");
    return std::unexpected("the assistant endpoint is not set");
  }
  const std::string& url = *address;
  auto text = utils::GetMarshalledRequestBody(body, url);
  if (!text) return std::unexpected(text.error());

  return core::http::PostAndDecode<ReplyTaskRespBody>(link.transport, log, url, std::move(*text), kReplyPost);
}

void updateTasks(TaskStore& store, const ReplyTaskRespBody& answer, const std::vector<ReplyTask>& sent) {
  // Removed tasks are destroyed after the lock is released: a cron task's scheduler joins its
  // thread when it goes.
  std::vector<std::shared_ptr<Task>> removed;
  TaskLock lock = store.Lock();
  auto& map = store.TaskMap(lock);
  for (const std::string& id : answer.SucceededList) {
    if (!map.contains(id)) {
      logs::Assistant().warn("Task invocation(ID:{}) does not exist in task map.", id);
      break;
    }
    for (const ReplyTask& reply : sent) {
      if (reply.InvocationID != id) continue;
      auto it = map.find(id);
      if (it == map.end()) continue;
      const std::string& status = reply.Status;
      const bool finished = it->second->IsCron()
                                ? status == kStateCanceled
                                : (status == kStateCanceled || status == kStateFailed || status == kStateSucceeded ||
                                   status == kStateTimeout);
      if (!finished) continue;
      removed.push_back(std::move(it->second));
      map.erase(it);
      logs::Assistant().info("Task invocation(ID:{}) delete successfully.", id);
    }
  }
}

void replyTaskExec(const utils::Link& link, TaskStore& store) {
  ReplyTaskRequestBody body = getTasks(link, store);
  if (body.Tasks.empty()) return;
  auto answer = replyTasks(link, body);
  if (!answer) return;
  updateTasks(store, *answer, body.Tasks);
}

void ReplyTaskTicker(const utils::Link& link, const std::shared_ptr<TaskStore>& store, runtime::Duration period,
                     std::stop_token stop) {
  runtime::Ticker ticker(link.clock, period);
  runtime::InFlight cycles(utils::kMaxCyclesInFlight);
  while (ticker.Wait(stop)) {
    if (store->Size() == 0) {
      // Nothing to reply: sleep until a task arrives instead of waking at every tick. The ticks
      // missed meanwhile would all have found the map empty, so the first cycle comes at the
      // first tick after the task arrived, as it would have.
      if (!store->WaitUntilNotEmpty(stop)) return;
      ticker.SkipPassedTicks();
      continue;
    }
    auto slot = cycles.TryTake();
    if (!slot) {
      logs::Assistant().warn("Reply task skipped at {}: {} earlier replies have not ended", LocalText(link.clock.WallNow()),
                             cycles.Held());
      continue;
    }
    logs::Assistant().info("Reply task starts at {}", LocalText(link.clock.WallNow()));
    store->Workers().Go("assistant reply", std::move(*slot), [link, store] { replyTaskExec(link, *store); });
  }
}

}  // namespace agent::assistant::task
