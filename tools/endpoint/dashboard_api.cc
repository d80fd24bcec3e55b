// The dashboard page's part of the control API: its view of everything received, and the
// queueing of shell tasks and cancels from its form.
#include <httplib.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "endpoint.h"

namespace agent::tools::endpoint {

struct ShellTaskForm {
  std::string command;
  std::string work_path;
  std::int64_t timeout = 0;
  std::string cron;
};
struct CancelForm {
  std::string invocation_id;
};

inline constexpr auto JsonFields(std::type_identity<ShellTaskForm>) {
  namespace json = core::json;
  return std::tuple{json::Field("command", &ShellTaskForm::command), json::Field("work_path", &ShellTaskForm::work_path),
                    json::Field("timeout", &ShellTaskForm::timeout), json::Field("cron", &ShellTaskForm::cron)};
}
inline constexpr auto JsonFields(std::type_identity<CancelForm>) {
  return std::tuple{core::json::Field("invocation_id", &CancelForm::invocation_id)};
}

namespace {

constexpr std::size_t kMaxCommand = 16 << 10;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxCron = 256;
constexpr std::int64_t kMaxTimeout = 7 * 24 * 3600;

std::string ErrorJson(std::string_view message) {
  core::json::Json doc = core::json::Json::object();
  doc["error"] = std::string(message);
  return core::json::Dump(doc);
}

bool HasControlBytes(std::string_view text, bool allow_newlines) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0 || (b < 0x20 && !(allow_newlines && (c == '\n' || c == '\t'))) || b == 0x7f) return true;
  }
  return false;
}

// Why the form cannot become a task, or "" when it can.
std::string Invalid(const ShellTaskForm& form) {
  if (form.command.empty()) return "the command is empty";
  if (form.command.size() > kMaxCommand) return "the command is longer than 16 KiB";
  if (HasControlBytes(form.command, true)) return "the command holds control characters";
  if (form.work_path.size() > kMaxPath || HasControlBytes(form.work_path, false)) return "bad working directory";
  if (form.timeout < 1 || form.timeout > kMaxTimeout) return "the time-out must be 1 to 604800 seconds";
  if (form.cron.size() > kMaxCron || HasControlBytes(form.cron, false)) return "bad cron expression";
  return "";
}

}  // namespace

bool Endpoint::HandleDashboardControl(const Route& route, const httplib::Request& req, httplib::Response& res) {
  auto reply = [&](int status, const std::string& body) {
    res.status = status;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
    return true;
  };
  const std::string tag = std::to_string(started_) + "-";

  if (route.name == "dashboard") {
    if (req.method != "GET") return reply(405, ErrorJson("GET only"));
    std::uint64_t since = 0;
    const std::string text = req.get_param_value("since");
    if (!text.empty()) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
      if (ec != std::errc() || end != text.data() + text.size()) return reply(400, ErrorJson("bad since"));
    }
    return reply(200, dashboard_.StateJson(since));
  }

  if (route.name == "shell-task") {
    if (req.method != "POST") return reply(405, ErrorJson("POST only"));
    auto form = core::json::Decode<ShellTaskForm>(req.body);
    if (!form) return reply(400, ErrorJson("shell-task: " + form.error()));
    if (auto why = Invalid(*form); !why.empty()) return reply(400, ErrorJson(why));
    const std::string number = tag + std::to_string(next_task_number_++);
    PulledTask task{.task_id = "dashboard-task-" + number,
                    .invocation_id = "dashboard-invocation-" + number,
                    .name = "dashboard shell task",
                    .description = "queued from the dashboard",
                    .command = "RUN_SHELL",
                    .cmd_meta = {.work_path = form->work_path, .command = form->command, .task_id = "",
                                 .invocation_id = ""},
                    .cron = form->cron,
                    .timeout = form->timeout,
                    .type = "SHELL"};
    task.cmd_meta.task_id = task.task_id;
    task.cmd_meta.invocation_id = task.invocation_id;
    core::json::Json answer = {{"task_id", task.task_id}, {"invocation_id", task.invocation_id}};
    QueueTasks({std::move(task)});
    return reply(201, core::json::Dump(answer));
  }

  if (route.name == "cancel") {
    if (req.method != "POST") return reply(405, ErrorJson("POST only"));
    auto form = core::json::Decode<CancelForm>(req.body);
    if (!form) return reply(400, ErrorJson("cancel: " + form.error()));
    if (form->invocation_id.empty() || form->invocation_id.size() > kMaxPath ||
        HasControlBytes(form->invocation_id, false)) {
      return reply(400, ErrorJson("bad invocation_id"));
    }
    const std::string number = tag + std::to_string(next_task_number_++);
    PulledTask cancel{.task_id = "dashboard-cancel-" + number,
                      .invocation_id = "dashboard-invocation-" + number,
                      .name = "dashboard cancel",
                      .description = "cancel of " + form->invocation_id + " queued from the dashboard",
                      .command = "CANCEL",
                      .cmd_meta = {.work_path = "", .command = "", .task_id = dashboard_.TaskIdOf(form->invocation_id),
                                   .invocation_id = form->invocation_id},
                      .cron = "",
                      .timeout = 60,
                      .type = "SHELL"};
    core::json::Json answer = {{"task_id", cancel.task_id}, {"invocation_id", cancel.invocation_id}};
    QueueTasks({std::move(cancel)});
    return reply(201, core::json::Dump(answer));
  }
  return false;
}

}  // namespace agent::tools::endpoint
