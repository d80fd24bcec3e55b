#include "runtime/state_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace agent::runtime {
namespace {

using Log = std::vector<std::string>;

// The task table as the assistant drives it: text states, events and actions, first matching
// row wins, the caller keeps the state.
const std::vector<Transition<std::string, std::string, std::string>> kTaskRows = {
    {"CREATED", "EVENT_RUN", "RUNNING", "ACTION_RUN"},
    {"RUNNING", "EVENT_PAUSE", "SLEEPING", "ACTION_PAUSE"},
    {"SLEEPING", "EVENT_CARRY_ON", "RUNNING", "ACTION_CARRY_ON"},
    {"RUNNING", "EVENT_TIMEOUT", "TIMEOUT", "ACTION_TIMEOUT"},
    {"RUNNING", "EVENT_RETURN_NONZERO", "FAILED", "ACTION_RETURN_NONZERO"},
    {"RUNNING", "EVENT_RETURN_ZERO", "SUCCEEDED", "ACTION_RETURN_ZERO"},
    {"RUNNING", "EVENT_CANCEL", "CANCELED", "ACTION_CANCEL"},
    {"CREATED", "EVENT_CANCEL", "CANCELED", "ACTION_CANCEL"},
};

// A delegate in the shape of the task event processor: its action decides whether the
// execution takes the row's target state.
struct Execution {
  std::string state = "CREATED";
  bool fail_actions = false;
};

struct RecordingDelegate {
  Log log;
  void OnExit(const std::string& from) { log.push_back("exit " + from); }
  std::expected<void, std::string> Action(const std::string& action, const std::string& from,
                                          const std::string& to, Execution& execution) {
    log.push_back("action " + action + " " + from + "->" + to);
    if (execution.fail_actions) return std::unexpected("action failed");
    execution.state = to;
    return {};
  }
  void OnEnter(const std::string& to) { log.push_back("enter " + to); }
};

TEST(TransitionTableTest, TaskTableCourses) {
  const TransitionTable<std::string, std::string, std::string> table(kTaskRows);
  const struct {
    const char* name;
    std::vector<std::string> events;
    bool fail_actions;
    std::string final_state;
    int errors;  // events without a row
  } cases[] = {
      {"success", {"EVENT_RUN", "EVENT_RETURN_ZERO"}, false, "SUCCEEDED", 0},
      {"failure", {"EVENT_RUN", "EVENT_RETURN_NONZERO"}, false, "FAILED", 0},
      {"timeout then late exit code", {"EVENT_RUN", "EVENT_TIMEOUT", "EVENT_RETURN_NONZERO"}, false,
       "TIMEOUT", 1},
      {"cancel while running", {"EVENT_RUN", "EVENT_CANCEL"}, false, "CANCELED", 0},
      {"cancel before start", {"EVENT_CANCEL", "EVENT_RUN"}, false, "CANCELED", 1},
      {"pause and carry on", {"EVENT_RUN", "EVENT_PAUSE", "EVENT_CARRY_ON", "EVENT_RETURN_ZERO"},
       false, "SUCCEEDED", 0},
      {"timeout while created has no row", {"EVENT_TIMEOUT"}, false, "CREATED", 1},
      {"failed start stays created", {"EVENT_RUN", "EVENT_TIMEOUT", "EVENT_CANCEL"}, true, "CREATED",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Execution execution{.fail_actions = c.fail_actions};
    RecordingDelegate delegate;
    int errors = 0;
    for (const auto& event : c.events) {
      if (!table.Trigger(execution.state, event, delegate, execution).has_value()) {
        // An action error is the delegate's business; count only missing rows here.
        if (table.Find(execution.state, event) == nullptr) ++errors;
      }
    }
    EXPECT_EQ(execution.state, c.final_state);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(TransitionTableTest, ExitActionEnterOrderAndMissingRowMessage) {
  const TransitionTable<std::string, std::string, std::string> table(kTaskRows);
  Execution execution;
  RecordingDelegate delegate;
  ASSERT_TRUE(table.Trigger(execution.state, "EVENT_RUN", delegate, execution).has_value());
  EXPECT_EQ(delegate.log,
            (Log{"exit CREATED", "action ACTION_RUN CREATED->RUNNING", "enter RUNNING"}));

  delegate.log.clear();
  const auto missing = table.Trigger(execution.state, "EVENT_RUN", delegate, execution);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "event EVENT_RUN inappropriate in current state RUNNING");
  EXPECT_TRUE(delegate.log.empty()) << "no callback for an event without a row";
}

TEST(TransitionTableTest, FirstRowWinsSelfRowsSkipExitEnterEmptyActionsCallNothing) {
  const TransitionTable<std::string, std::string, std::string> table({
      {"A", "go", "B", "first"},
      {"A", "go", "C", "second"},
      {"B", "stay", "B", "tick"},
      {"B", "quiet", "C", ""},
  });
  Execution execution{.state = "A"};
  RecordingDelegate delegate;
  ASSERT_TRUE(table.Trigger(execution.state, "go", delegate, execution).has_value());
  EXPECT_EQ(execution.state, "B");
  EXPECT_EQ(delegate.log, (Log{"exit A", "action first A->B", "enter B"}));

  delegate.log.clear();
  ASSERT_TRUE(table.Trigger(execution.state, "stay", delegate, execution).has_value());
  EXPECT_EQ(delegate.log, (Log{"action tick B->B"}));

  delegate.log.clear();
  ASSERT_TRUE(table.Trigger(execution.state, "quiet", delegate, execution).has_value());
  EXPECT_TRUE(delegate.log.empty());
  EXPECT_EQ(execution.state, "B");
}

enum class Door { kClosed, kOpen, kLocked };
enum class Push { kOpen, kClose, kLock, kUnlock, kKnock };

std::string ToString(Door d) {
  switch (d) {
    case Door::kClosed: return "closed";
    case Door::kOpen: return "open";
    case Door::kLocked: return "locked";
  }
  return "?";
}
std::string ToString(Push p) {
  switch (p) {
    case Push::kOpen: return "open";
    case Push::kClose: return "close";
    case Push::kLock: return "lock";
    case Push::kUnlock: return "unlock";
    case Push::kKnock: return "knock";
  }
  return "?";
}

TEST(StateMachineTest, FiresRowsInOrderAndRejectsInappropriateEvents) {
  Log log;
  StateMachine<Door, Push> door(
      Door::kClosed,
      {
          {Door::kClosed, Push::kOpen, Door::kOpen, [&] { log.push_back("swing"); }},
          {Door::kClosed, Push::kOpen, Door::kLocked, [&] { log.push_back("never"); }},
          {Door::kOpen, Push::kClose, Door::kClosed, [&] { log.push_back("shut"); }},
          {Door::kClosed, Push::kLock, Door::kLocked, nullptr},
          {Door::kLocked, Push::kUnlock, Door::kClosed,
           [&](Door from, Door to) { log.push_back("turn " + ToString(from) + "->" + ToString(to)); }},
          {Door::kLocked, Push::kKnock, Door::kLocked, [&] { log.push_back("echo"); }},
      });
  for (Door d : {Door::kClosed, Door::kOpen, Door::kLocked}) {
    door.OnEnter(d, [&, d](Door, Door) {
      log.push_back("enter " + ToString(d) + " now " + ToString(door.Current()));
    });
    door.OnExit(d, [&, d](Door, Door) {
      log.push_back("exit " + ToString(d) + " now " + ToString(door.Current()));
    });
  }

  const struct {
    Push event;
    bool ok;
    Door after;
    Log log;
    std::string error;
  } steps[] = {
      {Push::kOpen, true, Door::kOpen,
       {"exit closed now closed", "swing", "enter open now open"}, ""},
      {Push::kLock, false, Door::kOpen, {}, "event lock inappropriate in current state open"},
      {Push::kClose, true, Door::kClosed,
       {"exit open now open", "shut", "enter closed now closed"}, ""},
      {Push::kLock, true, Door::kLocked,
       {"exit closed now closed", "enter locked now locked"}, ""},
      {Push::kKnock, true, Door::kLocked, {"echo"}, ""},
      {Push::kOpen, false, Door::kLocked, {}, "event open inappropriate in current state locked"},
      {Push::kUnlock, true, Door::kClosed,
       {"exit locked now locked", "turn locked->closed", "enter closed now closed"}, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(ToString(s.event));
    log.clear();
    EXPECT_EQ(door.Can(s.event), s.ok);
    const auto result = door.Fire(s.event);
    EXPECT_EQ(result.has_value(), s.ok);
    if (!s.ok) {
      EXPECT_EQ(result.error(), s.error);
    }
    EXPECT_EQ(door.Current(), s.after);
    EXPECT_EQ(log, s.log);
  }
}

TEST(StateMachineTest, FailingActionVetoesAndReentrantFireFailsInsteadOfDeadlocking) {
  Log log;
  bool allow = false;
  StateMachine<std::string, std::string>* self = nullptr;
  std::expected<void, std::string> nested;
  StateMachine<std::string, std::string> machine(
      "CREATED", {
                     {"CREATED", "EVENT_RUN", "RUNNING",
                      [&]() -> std::expected<void, std::string> {
                        if (!allow) return std::unexpected("cannot start");
                        return {};
                      }},
                     {"RUNNING", "EVENT_CANCEL", "CANCELED", [&] { nested = self->Fire("EVENT_RUN"); }},
                 });
  self = &machine;
  machine.OnExit("CREATED", [&](auto&, auto&) { log.push_back("exit CREATED"); });
  machine.OnEnter("RUNNING", [&](auto&, auto&) { log.push_back("enter RUNNING"); });

  const auto vetoed = machine.Fire("EVENT_RUN");
  ASSERT_FALSE(vetoed.has_value());
  EXPECT_EQ(vetoed.error(), "cannot start");
  EXPECT_EQ(machine.Current(), "CREATED");
  EXPECT_EQ(log, (Log{"exit CREATED"})) << "exit ran, enter did not";

  allow = true;
  ASSERT_TRUE(machine.Fire("EVENT_RUN").has_value());
  EXPECT_EQ(machine.Current(), "RUNNING");

  ASSERT_TRUE(machine.Fire("EVENT_CANCEL").has_value());
  EXPECT_EQ(machine.Current(), "CANCELED");
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().find("fired from a transition callback"), std::string::npos);
}

TEST(StateMachineTest, ConcurrentFiresAreSerialised) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int transitions = 0;  // written only inside actions, which the machine serialises
  auto work = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    ++transitions;
    inside.fetch_sub(1);
  };
  StateMachine<int, char> machine(0, {{0, 't', 1, work}, {1, 't', 0, work}});
  int enters = 0;
  machine.OnEnter(0, [&](int, int) { ++enters; });
  machine.OnEnter(1, [&](int, int) { ++enters; });

  constexpr int kThreads = 4;
  constexpr int kFires = 2000;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kFires; ++i) {
          if (!machine.Fire('t').has_value()) ++failures;
        }
      });
    }
  }
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(transitions, kThreads * kFires);
  EXPECT_EQ(enters, kThreads * kFires);
  EXPECT_EQ(machine.Current(), 0) << "an even number of toggles";
}

}  // namespace
}  // namespace agent::runtime
