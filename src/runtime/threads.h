#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

namespace agent::runtime {

// The body of a thread: it is given the thread's stop token.
using ThreadBody = std::move_only_function<void(std::stop_token)>;

// Work for a short-lived task: runs once, on whichever thread takes it.
using Work = std::move_only_function<void()>;

// The one way the agent makes threads. The wiring makes one and hands it by reference to every
// component that starts a task, as it does the clock; tests hand one that can refuse threads.
// When the system refuses a thread, the refusal is reported once (ReportThreadRefused) and
// that one piece of work is dropped unrun: nothing is thrown.
class Threads {
 public:
  virtual ~Threads() = default;

  // Starts `body` on a thread of its own, named `name`. A refused thread gives a result that is
  // not joinable, and `body` is destroyed unrun.
  virtual std::jthread Start(std::string_view name, ThreadBody body) noexcept = 0;

  // Starts a short-lived detached task (the work started by a tick). It must end by itself:
  // every wait inside has an end. It starts at once, as on a thread of its own, so tasks never
  // queue behind each other. Returns false when its thread was refused: the work is dropped.
  virtual bool Go(std::string_view name, Work work) = 0;
};

// Threads that ran short-lived tasks and wait, parked, for the next one. At most
// kMaxParkedWorkers; a worker that finds that many parked when its task ends ends too.
inline constexpr std::size_t kMaxParkedWorkers = 2;

class WorkerPool;

// The system's threads. Short-lived tasks run on a parked worker of this starter when one is
// parked, else on a new thread, so the agent does not pay for a thread per tick.
class SystemThreads final : public Threads {
 public:
  SystemThreads();
  // Wakes the parked workers, which then end. Tasks still running finish on their workers,
  // which end after them instead of parking.
  ~SystemThreads() override;
  SystemThreads(const SystemThreads&) = delete;
  SystemThreads& operator=(const SystemThreads&) = delete;

  std::jthread Start(std::string_view name, ThreadBody body) noexcept override;
  bool Go(std::string_view name, Work work) override;

  // How many workers are parked now.
  std::size_t ParkedWorkers() const;

 private:
  // Shared with the workers: a worker still running its task when the starter goes keeps it.
  std::shared_ptr<WorkerPool> pool_;
};

}  // namespace agent::runtime
