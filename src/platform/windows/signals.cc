#include "platform/signals.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>

#include "platform/windows/text.h"

// Windows has no signals between processes. The console's Ctrl+C and Ctrl+Break are delivered
// as the interrupt (2); closing the console, logging off and shutting down are left to the
// system, which ends the process.
namespace agent::platform {
namespace {

constexpr int kInterrupt = 2;
// More pending interrupts than this add nothing: they are all the same event.
constexpr std::size_t kMaxPending = 10;

struct Pending {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<int> signals;  // guarded by mutex
};

Pending& PendingSignals() {
  static Pending pending;
  return pending;
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  Pending& pending = PendingSignals();
  {
    std::lock_guard lock(pending.mutex);
    if (pending.signals.size() < kMaxPending) pending.signals.push_back(kInterrupt);
  }
  pending.arrived.notify_one();
  return TRUE;
}

}  // namespace

const int kQuitSignal = 3;
const int kTerminateSignal = 15;
const int kKillSignal = 9;
const int kUserStopSignal = 20;

std::vector<int> AsyncSignals() { return {kInterrupt}; }

Result<void> BlockAsyncSignals() {
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    return std::unexpected(windows::LastError("SetConsoleCtrlHandler"));
  }
  return {};
}

// The console has no user-stop event: nothing is held, and a stop during start-up cannot arrive.
Result<void> HoldUserStop() { return {}; }

std::string SignalDescription(int signal) {
  // The names Windows programs conventionally give the C signal numbers.
  static constexpr const char* kNames[] = {
      "",          "Hangup",         "Interrupt",        "Quit",    "Illegal instruction", "Trace/breakpoint trap",
      "Aborted",   "Bus error",      "Floating point exception", "Killed", "User defined signal 1",
      "Segmentation fault", "User defined signal 2", "Broken pipe", "Alarm clock", "Terminated",
  };
  if (signal <= 0 || signal >= static_cast<int>(std::size(kNames))) return "";
  return kNames[signal];
}

std::optional<int> SignalSource::Next(Duration timeout) {
  Pending& pending = PendingSignals();
  std::unique_lock lock(pending.mutex);
  if (!pending.arrived.wait_for(lock, timeout, [&] { return !pending.signals.empty(); })) return std::nullopt;
  const int signal = pending.signals.front();
  pending.signals.pop_front();
  return signal;
}

}  // namespace agent::platform
