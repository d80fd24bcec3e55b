#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/json.h"

namespace agent::assistant::task {

// Type and member names of the records below kept as the design documents have them; the keys written
// and read are in the JsonFields below.
struct CmdMeta {
  std::string WorkPath;
  std::string Command;
  std::string TaskID;
  std::string InvocationID;
};

inline constexpr auto JsonFields(std::type_identity<CmdMeta>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("work_path", &CmdMeta::WorkPath), json::Field("command", &CmdMeta::Command),
                    json::Field("task_id", &CmdMeta::TaskID),
                    json::Field("invocation_id", &CmdMeta::InvocationID)};
}

// One task as the endpoint describes it. Timeout is in seconds and comes from the endpoint, so
// it is never scaled.
struct TaskPulled {
  std::string TaskID;
  std::string InvocationID;
  std::string Name;
  std::string Description;
  std::string Command;
  task::CmdMeta CmdMeta;
  std::string Cron;
  std::int64_t Timeout = 0;
  std::string Type;
};

inline constexpr auto JsonFields(std::type_identity<TaskPulled>) {
  namespace json = agent::core::json;
  using T = TaskPulled;
  return std::tuple{json::Field("task_id", &T::TaskID),         json::Field("invocation_id", &T::InvocationID),
                    json::Field("name", &T::Name),              json::Field("description", &T::Description),
                    json::Field("command", &T::Command),        json::Field("cmd_meta", &T::CmdMeta),
                    json::Field("cron", &T::Cron),              json::Field("timeout", &T::Timeout),
                    json::Field("type", &T::Type)};
}

struct PullTaskRequestBody {
  std::string InvokeScope;
  std::string Resources;
};

inline constexpr auto JsonFields(std::type_identity<PullTaskRequestBody>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("invoke_scope", &PullTaskRequestBody::InvokeScope),
                    json::Field("resources", &PullTaskRequestBody::Resources)};
}

struct PullTaskRespBody {
  std::vector<TaskPulled> Tasks;
};

inline constexpr auto JsonFields(std::type_identity<PullTaskRespBody>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("tasks", &PullTaskRespBody::Tasks)};
}

// The result of a shell command, sent as JSON text inside the reply's "output".
struct Output {
  std::int64_t ExitCode = 0;
  std::string StdOut;
  std::string StdErr;
};

inline constexpr auto JsonFields(std::type_identity<Output>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("exit_code", &Output::ExitCode), json::Field("std_out", &Output::StdOut),
                    json::Field("std_err", &Output::StdErr)};
}

struct ReplyTask {
  std::string TaskID;
  std::string InvocationID;
  std::string Status;
  std::string ErrNum;
  std::string Output;
};

inline constexpr auto JsonFields(std::type_identity<ReplyTask>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("task_id", &ReplyTask::TaskID), json::Field("invocation_id", &ReplyTask::InvocationID),
                    json::Field("status", &ReplyTask::Status), json::Field("err_no", &ReplyTask::ErrNum),
                    json::Field("output", &ReplyTask::Output)};
}

struct ReplyTaskRequestBody {
  std::string InstanceID;
  std::vector<ReplyTask> Tasks;
};

inline constexpr auto JsonFields(std::type_identity<ReplyTaskRequestBody>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("instance_id", &ReplyTaskRequestBody::InstanceID),
                    json::Field("tasks", &ReplyTaskRequestBody::Tasks)};
}

struct ReplyTaskRespBody {
  std::vector<std::string> SucceededList;
  std::vector<std::string> FailedList;
};

inline constexpr auto JsonFields(std::type_identity<ReplyTaskRespBody>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("succeeded_list", &ReplyTaskRespBody::SucceededList),
                    json::Field("failed_list", &ReplyTaskRespBody::FailedList)};
}

// States, events and actions of an execution.
// Texts kept as they are: the states go to the endpoint in every reply, and all of them are logged.
inline constexpr const char* kStateCreated = "CREATED";
inline constexpr const char* kStateRunning = "RUNNING";
inline constexpr const char* kStateSleeping = "SLEEPING";
inline constexpr const char* kStateTimeout = "TIMEOUT";
inline constexpr const char* kStateFailed = "FAILED";
inline constexpr const char* kStateSucceeded = "SUCCEEDED";
inline constexpr const char* kStateCanceled = "CANCELED";

inline constexpr const char* kEventRun = "EVENT_RUN";
inline constexpr const char* kEventPause = "EVENT_PAUSE";
inline constexpr const char* kEventCarryOn = "EVENT_CARRY_ON";
inline constexpr const char* kEventTimeout = "EVENT_TIMEOUT";
inline constexpr const char* kEventReturnNonzero = "EVENT_RETURN_NONZERO";
inline constexpr const char* kEventReturnZero = "EVENT_RETURN_ZERO";
inline constexpr const char* kEventCancel = "EVENT_CANCEL";

inline constexpr const char* kActionRun = "ACTION_RUN";
inline constexpr const char* kActionPause = "ACTION_PAUSE";
inline constexpr const char* kActionCarryOn = "ACTION_CARRY_ON";
inline constexpr const char* kActionTimeout = "ACTION_TIMEOUT";
inline constexpr const char* kActionReturnNonzero = "ACTION_RETURN_NONZERO";
inline constexpr const char* kActionReturnZero = "ACTION_RETURN_ZERO";
inline constexpr const char* kActionCancel = "ACTION_CANCEL";

inline constexpr const char* kCommandRunShell = "RUN_SHELL";
inline constexpr const char* kCommandCancel = "CANCEL";

bool IsFinalState(const std::string& state);

}  // namespace agent::assistant::task
