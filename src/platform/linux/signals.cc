#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace agent::platform {
namespace {

sigset_t AsyncSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : AsyncSignals()) sigaddset(&set, s);
  return set;
}

}  // namespace

const int kQuitSignal = SIGQUIT;
const int kTerminateSignal = SIGTERM;
const int kKillSignal = SIGKILL;
const int kUserStopSignal = SIGTSTP;

std::vector<int> AsyncSignals() {
  static constexpr int kExcluded[] = {SIGCHLD, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
  std::vector<int> signals;
  for (int s = 1; s < 32; ++s) {
    bool excluded = false;
    for (int e : kExcluded) excluded = excluded || e == s;
    if (!excluded) signals.push_back(s);
  }
  // SIGRTMIN already leaves out the real-time signals that the threads library keeps for itself.
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
  return signals;
}

Result<void> BlockAsyncSignals() {
  sigset_t set = AsyncSignalSet();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return std::unexpected(ErrnoError("pthread_sigmask", err));
  }
  return {};
}

std::string SignalDescription(int signal) {
  const char* text = ::sigdescr_np(signal);
  return text != nullptr ? text : "";
}

Result<void> HoldUserStop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kUserStopSignal);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return std::unexpected(ErrnoError("pthread_sigmask", err));
  }
  return {};
}

std::optional<int> SignalSource::Next(Duration timeout) {
  sigset_t set = AsyncSignalSet();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()));
    timespec ts{static_cast<time_t>(left.count() / 1000), static_cast<long>(left.count() % 1000) * 1000000L};
    int s = ::sigtimedwait(&set, nullptr, &ts);
    if (s > 0) return s;
    if (errno != EINTR || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace agent::platform
