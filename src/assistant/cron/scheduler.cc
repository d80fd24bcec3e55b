#include "assistant/cron/scheduler.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <utility>

namespace agent::assistant::cron {
namespace {

constexpr auto kClockCheck = std::chrono::seconds(1);
// Less than any activation's resolution (a second), more than the two clock readings take.
constexpr auto kClockTolerance = std::chrono::milliseconds(50);

}  // namespace

bool ClockWatch::Join(const void* key, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (!thread_.Joinable()) {
    thread_ = runtime::Task(threads_, "cron clock watch", [this](std::stop_token stop) { Loop(stop); });
    if (!thread_.Joinable()) return false;
  }
  members_.emplace(key, std::move(wake));
  return true;
}

void ClockWatch::Leave(const void* key) {
  runtime::Task ending;
  {
    std::lock_guard lock(mutex_);
    members_.erase(key);
    if (!members_.empty()) return;
    ending = std::move(thread_);
  }
  ending.RequestStop();
  ending.Join();
}

void ClockWatch::Loop(std::stop_token stop) {
  TimePoint wall = clock_.WallNow();
  auto steady = clock_.Now();
  while (runtime::SleepFor(clock_, stop, kClockCheck)) {
    const TimePoint wall_now = clock_.WallNow();
    const auto steady_now = clock_.Now();
    const auto drift = (wall_now - wall) - (steady_now - steady);
    if (drift < kClockTolerance && drift > -kClockTolerance) continue;
    wall = wall_now;
    steady = steady_now;
    std::lock_guard lock(mutex_);
    for (const auto& [key, wake] : members_) wake();
  }
}

Scheduler::Scheduler(const platform::TimeZone* zone, std::shared_ptr<ClockWatch> watch)
    : zone_(zone), watch_(std::move(watch)) {}

Scheduler::~Scheduler() { Stop(); }

std::expected<void, std::string> Scheduler::AddJob(std::string_view expr, Job job) {
  auto schedule = Parse(expr);
  if (!schedule) return std::unexpected(schedule.error());
  Add(*schedule, std::move(job));
  return {};
}

void Scheduler::Add(const Schedule& schedule, Job job) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{.schedule = schedule, .job = std::make_shared<const Job>(std::move(job))});
    added_ = true;
  }
  cv_.notify_all();
}

void Scheduler::Start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (started_ || stopped_) return;
  started_ = true;
  watched_ = watch_->Join(this, [this] {
    {
      std::lock_guard lock(mutex_);
      clock_moved_ = true;
    }
    cv_.notify_all();
  });
  thread_ = runtime::Task(watch_->Threads(), "cron scheduler", [this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Stop() {
  std::lock_guard lock(lifecycle_mutex_);
  {
    std::lock_guard gate_lock(gate_->mutex);
    gate_->open = false;
  }
  if (watched_ && !stopped_) watch_->Leave(this);
  stopped_ = true;
  thread_.RequestStop();
  thread_.Join();
}

void Scheduler::Launch(const std::shared_ptr<const Job>& job) {
  // A refused thread costs this activation only (the runtime reports it); the loop goes on.
  watch_->Threads().Go("cron job", [gate = gate_, job] {
    {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
    }
    (*job)();
  });
}

void Scheduler::Loop(std::stop_token stop) {
  runtime::Clock& clock = watch_->Clock();
  std::unique_lock lock(mutex_);
  TimePoint seen = clock.WallNow();  // the latest reading of the wall clock
  while (!stop.stop_requested()) {
    const TimePoint now = clock.WallNow();
    // A clock set back would leave every activation counted before as far in the future as
    // the step: they are counted afresh from now.
    const bool set_back = now < seen;
    seen = now;
    added_ = false;
    clock_moved_ = false;
    TimePoint due = kNever;
    for (Entry& entry : entries_) {
      if (entry.fresh || (set_back && entry.next != kNever)) {
        entry.next = entry.schedule.Next(now, zone_);
        entry.fresh = false;
      }
      if (entry.next != kNever && (due == kNever || entry.next < due)) due = entry.next;
    }

    const auto woken = [this] { return added_ || clock_moved_; };
    if (due == kNever) {
      cv_.wait(lock, stop, woken);
    } else {
      // A wait for a wall-clock time lasts as long as any step the clock is set back by; a wait
      // for a span of the steady clock does not. The clock watch wakes this wait when the wall
      // clock moves otherwise than the steady one; without it, looking at the wall clock again
      // every kClockCheck notices a step within that span.
      const Clock::duration wait = due - now;
      const Clock::duration span = watched_ ? wait : std::min<Clock::duration>(wait, kClockCheck);
      clock.WaitUntil(lock, cv_, stop, runtime::DeadlineAfter(clock.Now(), span), woken);
    }
    if (stop.stop_requested()) return;

    // Each due job runs once however late the wake-up is; its next activation is counted
    // from now, so a clock that jumped ahead does not cause a burst.
    const TimePoint fired = clock.WallNow();
    if (fired < seen) continue;
    seen = fired;
    for (Entry& entry : entries_) {
      if (entry.fresh || entry.next == kNever || entry.next > fired) continue;
      Launch(entry.job);
      entry.next = entry.schedule.Next(fired, zone_);
    }
  }
}

}  // namespace agent::assistant::cron
