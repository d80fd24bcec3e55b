#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace agent::platform {
namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps the first `limit` bytes of a stream and counts the rest away.
struct Capture {
  int fd = -1;
  std::string text;
  bool truncated = false;

  void Append(const char* data, std::size_t size, std::size_t limit) {
    std::size_t room = limit > text.size() ? limit - text.size() : 0;
    text.append(data, std::min(room, size));
    if (size > room) truncated = true;
  }
};

ExitStatus StatusFrom(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// The agent's environment with the launch's additions replacing variables of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(additions.begin(), additions.end(), [&](const auto& a) { return a.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : additions) env.push_back(name + "=" + value);
  return env;
}

// Frees the posix_spawn objects on every way out of Start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has ended; -1 where the kernel lacks pidfd_open
  std::size_t limit = 0;
  Duration grace{};
  Capture out;
  Capture err;

  std::mutex mutex;  // guards `reaped` against Kill, which may run on another thread
  bool reaped = false;
  ExitStatus status;
  std::optional<Clock::time_point> grace_end;  // set when the end was seen
  std::optional<ChildResult> result;

  ~State() {
    CloseFd(out.fd);
    CloseFd(err.fd);
    CloseFd(pidfd);
  }

  // Reaps the child if it has ended. Call with `mutex` held.
  bool TryReap() {
    if (reaped) return true;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      status = StatusFrom(raw);
      reaped = true;
    } else if (r < 0 && errno == ECHILD) {
      // Someone else reaped it (a SIGCHLD set to SIG_IGN); the status is lost.
      reaped = true;
    }
    return reaped;
  }

  // Reads what is available without blocking; closes a stream at its end.
  void Drain(Capture& c) {
    char buffer[65536];
    while (c.fd >= 0) {
      ssize_t n = ::read(c.fd, buffer, sizeof buffer);
      if (n > 0) {
        c.Append(buffer, static_cast<std::size_t>(n), limit);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      CloseFd(c.fd);  // end of stream, or an error that ends it
    }
  }
};

ChildSpec ShellCommand(const std::string& command_line) {
  ChildSpec shell;
  shell.argv = {"/bin/bash", "-c", command_line};
  return shell;
}

std::string DescribeExit(const ExitStatus& status) {
  if (status.exited) return "exit status " + std::to_string(status.code);
  if (status.signal == 0) return "exit status unknown";
  const char* name = ::strsignal(status.signal);
  std::string text = name != nullptr ? name : "signal " + std::to_string(status.signal);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return "signal: " + text;
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->TryReap()) {
    ::kill(-state_->pid, SIGKILL);
    int raw = 0;
    while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
    }
    state_->reaped = true;
  }
}

Pid ChildProcess::pid() const { return static_cast<Pid>(state_->pid); }

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& launch) {
  if (launch.argv.empty()) return std::unexpected(Error{EINVAL, "start child: no program given"});
  const std::string& program = launch.argv.front();
  if (!launch.working_dir.empty()) {
    // posix_spawn reports a failed chdir and a failed exec alike; checking first names the cause.
    struct stat st {};
    if (::stat(launch.working_dir.c_str(), &st) != 0) return std::unexpected(ErrnoError("chdir " + launch.working_dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("chdir " + launch.working_dir, ENOTDIR));
  }

  auto state = std::make_unique<State>();
  state->limit = launch.output_limit;
  state->grace = launch.exit_grace;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("stdout pipe", errno));
  state->out.fd = out_pipe[0];
  if (launch.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    CloseFd(out_pipe[1]);
    return std::unexpected(ErrnoError("stderr pipe", e));
  }
  state->err.fd = err_pipe[0];

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDOUT_FILENO);
  if (launch.capture_stderr) {
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!launch.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, launch.working_dir.c_str());

  // The agent blocks its asynchronous signals; the child starts with none blocked and every
  // disposition at its default, in a process group of its own.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = ChildEnvironment(launch.env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (err != 0) return std::unexpected(ErrnoError("start " + program, err));

  state->pid = pid;
  for (int fd : {state->out.fd, state->err.fd}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

std::optional<ChildResult> ChildProcess::Wait(Duration timeout) { return WaitUntil(Clock::now() + timeout); }

ChildResult ChildProcess::Wait() { return *WaitUntil(std::nullopt); }

std::optional<ChildResult> ChildProcess::WaitUntil(std::optional<Clock::time_point> deadline) {
  State& s = *state_;
  if (s.result) return s.result;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.TryReap() && !s.grace_end) s.grace_end = Clock::now() + s.grace;
    }
    auto now = Clock::now();
    if (s.grace_end && ((s.out.fd < 0 && s.err.fd < 0) || now >= *s.grace_end)) break;
    if (!s.grace_end && deadline && now >= *deadline) return std::nullopt;

    // Wake for output, for the child's end, for the deadline or for the end of the grace
    // period; without a pidfd the end is noticed by polling every 20 ms.
    auto wake = s.grace_end ? *s.grace_end : deadline.value_or(Clock::time_point::max());
    bool watch_end = !s.grace_end && s.pidfd >= 0;
    if (!s.grace_end && s.pidfd < 0) wake = std::min(wake, now + std::chrono::milliseconds(20));
    pollfd fds[3];
    nfds_t n = 0;
    if (s.out.fd >= 0) fds[n++] = pollfd{s.out.fd, POLLIN, 0};
    if (s.err.fd >= 0) fds[n++] = pollfd{s.err.fd, POLLIN, 0};
    if (watch_end) fds[n++] = pollfd{s.pidfd, POLLIN, 0};
    int wait_ms = -1;
    if (wake != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      // Nothing sensible to poll any more: stop reading and fall back to the end check.
      CloseFd(s.out.fd);
      CloseFd(s.err.fd);
      if (!watch_end) ::usleep(20000);
    }
    s.Drain(s.out);
    s.Drain(s.err);
  }
  // Descendants that still hold the pipes get SIGPIPE at their next write.
  CloseFd(s.out.fd);
  CloseFd(s.err.fd);
  ChildResult result;
  result.status = s.status;
  result.stdout_text = std::move(s.out.text);
  result.stderr_text = std::move(s.err.text);
  result.stdout_truncated = s.out.truncated;
  result.stderr_truncated = s.err.truncated;
  s.result = result;
  return result;
}

Result<void> ChildProcess::Kill() {
  std::lock_guard lock(state_->mutex);
  // A child that has ended is collected now, not after its pipes are drained: its own exit
  // status stands, and a kill that comes too late fails instead of claiming an end it did not
  // cause.
  if (state_->TryReap()) {
    return std::unexpected(Error{ESRCH, "process " + std::to_string(state_->pid) + " has already ended"});
  }
  if (::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(ErrnoError("kill process group " + std::to_string(state_->pid), errno));
  }
  return {};
}

}  // namespace agent::platform
