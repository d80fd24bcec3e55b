#include "assistant/task/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace agent::assistant::task {
namespace {

// Records which executions had their command cancelled.
class RecordingCommand : public TaskInterface {
 public:
  RecordingCommand(int id, std::shared_ptr<std::vector<int>> cancelled) : id_(id), cancelled_(std::move(cancelled)) {}
  ActionResult Cancel() override {
    cancelled_->push_back(id_);
    return {};
  }
  ActionResult CarryOn() override { return {}; }
  ActionResult Pause() override { return {}; }
  ActionResult Run(std::shared_ptr<Mailbox>) override { return {}; }

 private:
  int id_;
  std::shared_ptr<std::vector<int>> cancelled_;
};

TEST(TaskExecutions, AtMostTenAreKeptAndTheOldestIsCancelledWhenDropped) {
  auto store = TaskStore::Create(utils::WorkerGroup::Create(), date::locate_zone("UTC"));
  TaskPulled record;
  record.InvocationID = "cron-1";
  record.Cron = "* * * * * *";
  auto pulled = std::make_shared<const TaskPulled>(record);
  Task task(pulled);
  auto cancelled = std::make_shared<std::vector<int>>();
  std::vector<std::shared_ptr<TaskExecEntity>> made;
  for (int i = 0; i < 13; ++i) {
    made.push_back(std::make_shared<TaskExecEntity>(pulled, std::make_shared<RecordingCommand>(i, cancelled)));
    task.pushTaskExec(store->Lock(), made.back());
  }
  TaskLock lock = store->Lock();
  const auto& list = task.TaskExecEntityList(lock);
  ASSERT_EQ(list.size(), Task::kMaxExecutions);
  EXPECT_EQ(list.front(), made[12]);  // newest first
  EXPECT_EQ(list.back(), made[3]);
  EXPECT_EQ(*cancelled, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(task.getTaskState(lock), "RUNNING");  // a cron task that was not canceled
}

}  // namespace
}  // namespace agent::assistant::task
