#pragma once

#include <atomic>
#include <concepts>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace agent::runtime {

namespace state_machine_detail {

// Text of a state or event for error messages: strings as they are, enums and numbers as
// their value, anything else through an ADL `ToString` when it has one.
template <class T>
std::string Describe(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires { { ToString(value) } -> std::convertible_to<std::string>; }) {
    return std::string(ToString(value));
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(std::to_underlying(value)));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else {
    return "?";
  }
}

template <class State, class Event>
std::string Inappropriate(const Event& event, const State& state) {
  return "event " + Describe(event) + " inappropriate in current state " + Describe(state);
}

template <class A>
bool IsEmptyAction(const A& action) {
  if constexpr (requires { { action.empty() } -> std::convertible_to<bool>; }) {
    return action.empty();
  } else if constexpr (std::is_constructible_v<bool, const A&>) {
    return !static_cast<bool>(action);
  } else {
    return false;
  }
}

}  // namespace state_machine_detail

// One row of a transition table: in state `from`, event `event` leads to state `to` through
// `action`.
template <class State, class Event, class Action>
struct Transition {
  State from;
  Event event;
  State to;
  Action action;
};

// A fixed transition table that keeps no state of its own: the caller passes the current
// state in and keeps it, and the delegate decides (usually inside its Action) whether the
// state really changes. Immutable after construction, so any number of threads may trigger
// it at once without a lock.
//
// The delegate provides:
//   OnExit(const State& from)
//   Action(const Action& action, const State& from, const State& to, Args&&... args)
//   OnEnter(const State& to)
// Action may return void or std::expected<void, std::string>.
template <class State, class Event, class Action>
class TransitionTable {
 public:
  using Row = Transition<State, Event, Action>;

  explicit TransitionTable(std::vector<Row> rows) : rows_(std::move(rows)) {}

  // The first row, in table order, for (from, event); null when there is none.
  const Row* Find(const State& from, const Event& event) const {
    for (const Row& row : rows_) {
      if (row.from == from && row.event == event) return &row;
    }
    return nullptr;
  }

  // Runs the first matching row: OnExit(from), then Action, then OnEnter(to); exit and enter
  // only when the row changes the state. A row with an empty action calls nothing. Without a
  // row the result is an error and nothing is called. An error from Action is passed on,
  // after OnEnter has run all the same (the delegate owns the state, so it is the one that
  // keeps it when its action fails).
  template <class Delegate, class... Args>
  std::expected<void, std::string> Trigger(const State& from, const Event& event, Delegate& delegate,
                                           Args&&... args) const {
    const Row* row = Find(from, event);
    if (row == nullptr) return std::unexpected(state_machine_detail::Inappropriate(event, from));
    if (state_machine_detail::IsEmptyAction(row->action)) return {};
    const bool changes = !(row->from == row->to);
    if (changes) delegate.OnExit(row->from);
    std::expected<void, std::string> result;
    using R = decltype(delegate.Action(row->action, row->from, row->to, std::forward<Args>(args)...));
    if constexpr (std::is_void_v<R>) {
      delegate.Action(row->action, row->from, row->to, std::forward<Args>(args)...);
    } else {
      result = delegate.Action(row->action, row->from, row->to, std::forward<Args>(args)...);
    }
    if (changes) delegate.OnEnter(row->to);
    return result;
  }

  const std::vector<Row>& Rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

// The work of a transition in a StateMachine. Built from any callable taking () or
// (const State& from, const State& to) and returning void or std::expected<void, std::string>;
// an error vetoes the transition.
template <class State>
class TransitionAction {
 public:
  using Result = std::expected<void, std::string>;

  TransitionAction() = default;
  TransitionAction(std::nullptr_t) {}

  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, TransitionAction> &&
             !std::same_as<std::remove_cvref_t<F>, std::nullptr_t> &&
             (std::invocable<F&> || std::invocable<F&, const State&, const State&>))
  TransitionAction(F f) : fn_(Wrap(std::move(f))) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }

  Result operator()(const State& from, const State& to) const {
    if (!fn_) return {};
    return fn_(from, to);
  }

 private:
  template <class F>
  static std::function<Result(const State&, const State&)> Wrap(F f) {
    return [f = std::move(f)](const State& from, const State& to) mutable -> Result {
      if constexpr (std::invocable<F&, const State&, const State&>) {
        using R = std::invoke_result_t<F&, const State&, const State&>;
        if constexpr (std::is_void_v<R>) {
          f(from, to);
          return {};
        } else {
          return f(from, to);
        }
      } else {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
          f();
          return {};
        } else {
          return f();
        }
      }
    };
  }

  std::function<Result(const State&, const State&)> fn_;
};

// A table-driven machine that keeps its current state. Fire(event) takes the first row for
// (current state, event); it runs the exit callback of the old state, then the row's action,
// then records the new state and runs the enter callback of the new state. Exit and enter run
// only when the row changes the state: a row from a state to itself runs its action alone.
// An action that fails vetoes the transition: the state stays, enter does not run (exit has
// already run) and Fire returns the action's error. An event without a row changes nothing
// and gives "event X inappropriate in current state Y".
//
// Concurrency: transitions are serialised; callbacks run on the firing thread while the
// transition lock is held, so no two callbacks of one machine ever overlap. Callbacks may call
// Current() (during exit and action it gives the old state, during enter the new one), but
// must not call Fire on the same machine: such a call fails with an error instead of
// deadlocking. A callback must not wait for another thread that fires this machine.
template <class State, class Event>
class StateMachine {
 public:
  using Action = TransitionAction<State>;
  using Row = Transition<State, Event, Action>;
  using Callback = std::function<void(const State& from, const State& to)>;

  StateMachine(State initial, std::vector<Row> rows)
      : table_(std::move(rows)), current_(std::move(initial)) {}

  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Callbacks are set up before the first Fire; they are not guarded against concurrent Fire.
  void OnEnter(const State& state, Callback callback) { enter_[state] = std::move(callback); }
  void OnExit(const State& state, Callback callback) { exit_[state] = std::move(callback); }

  std::expected<void, std::string> Fire(const Event& event) {
    if (firing_thread_.load() == std::this_thread::get_id()) {
      return std::unexpected("event " + state_machine_detail::Describe(event) +
                             " fired from a transition callback of the same machine");
    }
    std::lock_guard fire_lock(fire_mutex_);
    firing_thread_.store(std::this_thread::get_id());
    struct Reset {
      std::atomic<std::thread::id>& id;
      ~Reset() { id.store(std::thread::id()); }
    } reset{firing_thread_};

    const State from = Current();
    const Row* row = table_.Find(from, event);
    if (row == nullptr) return std::unexpected(state_machine_detail::Inappropriate(event, from));
    const bool changes = !(row->from == row->to);
    if (changes) Call(exit_, row->from, row->from, row->to);
    if (auto done = row->action(row->from, row->to); !done) return done;
    {
      std::lock_guard state_lock(state_mutex_);
      current_ = row->to;
    }
    if (changes) Call(enter_, row->to, row->from, row->to);
    return {};
  }

  State Current() const {
    std::lock_guard state_lock(state_mutex_);
    return current_;
  }

  // Whether `event` has a row from the current state (a hint: another thread may fire first).
  bool Can(const Event& event) const { return table_.Find(Current(), event) != nullptr; }

 private:
  static void Call(const std::map<State, Callback>& callbacks, const State& key, const State& from,
                   const State& to) {
    if (auto it = callbacks.find(key); it != callbacks.end() && it->second) it->second(from, to);
  }

  const TransitionTable<State, Event, Action> table_;
  std::map<State, Callback> enter_;
  std::map<State, Callback> exit_;
  std::mutex fire_mutex_;  // held for a whole transition
  std::atomic<std::thread::id> firing_thread_{};
  mutable std::mutex state_mutex_;  // guards current_ only; never held while a callback runs
  State current_;
};

}  // namespace agent::runtime
