#include "assistant/cron/scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace agent::assistant::cron {
namespace {

constexpr auto kClockCheck = std::chrono::seconds(1);

}  // namespace

Scheduler::Scheduler(const platform::TimeZone* zone) : zone_(zone) {}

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
  thread_ = runtime::Task("cron scheduler", [this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Stop() {
  std::lock_guard lock(lifecycle_mutex_);
  {
    std::lock_guard gate_lock(gate_->mutex);
    gate_->open = false;
  }
  stopped_ = true;
  thread_.RequestStop();
  thread_.Join();
}

void Scheduler::Launch(const std::shared_ptr<const Job>& job) {
  // A refused thread costs this activation only (the runtime reports it); the loop goes on.
  runtime::Go("cron job", [gate = gate_, job] {
    {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
    }
    (*job)();
  });
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  TimePoint seen = Clock::now();  // the latest reading of the wall clock
  while (!stop.stop_requested()) {
    const TimePoint now = Clock::now();
    // A clock set back would leave every activation counted before as far in the future as
    // the step: they are counted afresh from now.
    const bool set_back = now < seen;
    seen = now;
    added_ = false;
    TimePoint due = kNever;
    for (Entry& entry : entries_) {
      if (entry.fresh || (set_back && entry.next != kNever)) {
        entry.next = entry.schedule.Next(now, zone_);
        entry.fresh = false;
      }
      if (entry.next != kNever && (due == kNever || entry.next < due)) due = entry.next;
    }

    const auto woken = [this] { return added_; };
    if (due == kNever) {
      cv_.wait(lock, stop, woken);
    } else {
      // A wait for a wall-clock time lasts as long as any step the clock is set back by; a wait
      // for a span of the steady clock does not. Looking at the wall clock again at least every
      // kClockCheck notices a step within that span.
      cv_.wait_for(lock, stop, std::min<Clock::duration>(due - now, kClockCheck), woken);
    }
    if (stop.stop_requested()) return;

    // Each due job runs once however late the wake-up is; its next activation is counted
    // from now, so a clock that jumped ahead does not cause a burst.
    const TimePoint fired = Clock::now();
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
