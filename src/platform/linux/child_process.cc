#include "platform/child_process.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/hardening.h"
#include "platform/linux/cgroup.h"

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

// Moves a descriptor that the child takes as its standard input, output or error above 2, so
// that putting one in place never overwrites another.
int AboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// What the child reports on its way to the program when a step fails; nothing arrives when the
// program runs, since the report pipe closes on exec.
struct ChildFailure {
  enum Step : int { kSetUp, kChdir, kExec } step;
  int error;
};

// Everything the child needs, prepared by the parent: between fork and exec only
// async-signal-safe calls are allowed (another thread may have held the allocator's lock).
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: stay
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  unsigned max_fd = 0;  // where closing ends when close_range is missing
};

[[noreturn]] void Fail(const ChildPlan& plan, ChildFailure::Step step) {
  const ChildFailure failure{step, errno};
  (void)!::write(plan.report_fd, &failure, sizeof failure);
  ::_exit(127);
}

void CloseAbove2Except(int keep, unsigned max_fd) {
  const auto first = static_cast<unsigned>(STDERR_FILENO + 1);
  const auto kept = static_cast<unsigned>(keep);
  bool closed = (kept == first || ::close_range(first, kept - 1, 0) == 0) && ::close_range(kept + 1, ~0u, 0) == 0;
  if (!closed) {
    for (unsigned fd = first; fd < max_fd; ++fd) {
      if (fd != kept) ::close(static_cast<int>(fd));
    }
  }
}

// The child's side of a launch. The agent blocks its asynchronous signals and may ignore some;
// the program starts with none blocked, every disposition at its default, in a process group of
// its own, with exactly standard input, output and error open.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) Fail(plan, ChildFailure::kSetUp);
  const int moves[][2] = {{plan.stdin_fd, STDIN_FILENO}, {plan.stdout_fd, STDOUT_FILENO}, {plan.stderr_fd, STDERR_FILENO}};
  for (const auto& [from, to] : moves) {
    if (::dup2(from, to) < 0) Fail(plan, ChildFailure::kSetUp);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) Fail(plan, ChildFailure::kChdir);
  // Whatever the agent holds open without close-on-exec (a library's descriptor, one opened a
  // moment ago by another thread) stays out of the program.
  CloseAbove2Except(plan.report_fd, plan.max_fd);
  ::execve(plan.program, plan.argv, plan.envp);
  Fail(plan, ChildFailure::kExec);
}

// A copy of this process that runs the plan, inside the cgroup open at `cgroup_fd` from its
// first instruction on when one is given (so nothing it starts can be missed), else where the
// agent runs. Gives the child's pid, or -1 with errno.
pid_t Spawn(const ChildPlan& plan, int cgroup_fd) {
  pid_t pid;
  if (cgroup_fd >= 0) {
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<std::uint64_t>(cgroup_fd);
    pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
  } else {
    pid = ::fork();
  }
  if (pid == 0) RunChild(plan);
  return pid;
}

unsigned DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20));
}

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
  // The child's own cgroup, when it has one: Kill ends everything in it, and it goes once the
  // child has been reaped.
  std::optional<linux::RunCgroup> cgroup;

  // SIGKILL to everything the child started: its cgroup, or else its process group.
  int KillTree() {
    if (cgroup && cgroup->Kill()) return 0;
    return ::kill(-pid, SIGKILL) == 0 ? 0 : errno;
  }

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

std::string ChildContainment() {
  const auto& support = linux::RunCgroupSupport();
  if (!support.parent.empty()) return "a cgroup of its own below " + support.parent + ", which a time-out or cancel ends as a whole";
  return "its own process group, which a time-out or cancel ends (no cgroup: " + support.reason +
         "); a process that leaves the group outlives it";
}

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
    (void)state_->KillTree();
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
    // Checked first so that the usual failure names its cause before anything is started.
    struct stat st {};
    if (::stat(launch.working_dir.c_str(), &st) != 0) return std::unexpected(ErrnoError("chdir " + launch.working_dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("chdir " + launch.working_dir, ENOTDIR));
  }

  auto state = std::make_unique<State>();
  state->limit = launch.output_limit;
  state->grace = launch.exit_grace;
  // Every descriptor here is close-on-exec; the child puts its own three in place.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  int null_fd = -1;
  auto close_all = [&] {
    for (int* fd : {&out_pipe[1], &err_pipe[1], &report[0], &report[1], &null_fd}) CloseFd(*fd);
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("stdout pipe", errno));
  state->out.fd = out_pipe[0];
  out_pipe[1] = AboveStdio(out_pipe[1]);
  if (launch.capture_stderr) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return std::unexpected(ErrnoError("stderr pipe", e));
    }
    state->err.fd = err_pipe[0];
    err_pipe[1] = AboveStdio(err_pipe[1]);
  }
  null_fd = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (::pipe2(report, O_CLOEXEC) != 0 || null_fd < 0 || out_pipe[1] < 0 || (launch.capture_stderr && err_pipe[1] < 0)) {
    const int e = errno;
    close_all();
    return std::unexpected(ErrnoError("start " + program, e));
  }
  report[1] = AboveStdio(report[1]);

  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = ChildEnvironment(launch.env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const ChildPlan plan{
      .program = program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .working_dir = launch.working_dir.empty() ? nullptr : launch.working_dir.c_str(),
      .stdin_fd = null_fd,
      .stdout_fd = out_pipe[1],
      .stderr_fd = launch.capture_stderr ? err_pipe[1] : null_fd,
      .report_fd = report[1],
      .max_fd = DescriptorLimit(),
  };

  if (launch.contain_in_cgroup && !linux::RunCgroupSupport().parent.empty()) {
    // Without a cgroup (none could be made this time) the process group still holds the tree.
    if (auto made = linux::RunCgroup::Create(linux::RunCgroupSupport().parent)) state->cgroup.emplace(std::move(*made));
  }
  pid_t pid = Spawn(plan, state->cgroup ? state->cgroup->fd() : -1);
  if (pid < 0 && state->cgroup) {
    // A system that refuses clone3 (an old kernel, a filter) still gets a process group.
    state->cgroup.reset();
    pid = Spawn(plan, -1);
  }
  const int spawn_error = errno;
  CloseFd(report[1]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(null_fd);
  if (pid < 0) {
    close_all();
    return std::unexpected(ErrnoError("start " + program, spawn_error));
  }
  state->pid = pid;

  // The report pipe closes on exec: nothing means the program runs.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    if (failure.step == ChildFailure::kChdir) return std::unexpected(ErrnoError("chdir " + launch.working_dir, failure.error));
    return std::unexpected(ErrnoError("start " + program, failure.error));
  }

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
  // The run is over: its cgroup goes now, not when this object does.
  if (s.cgroup) s.cgroup->Release();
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
  if (const int err = state_->KillTree(); err != 0 && err != ESRCH) {
    return std::unexpected(ErrnoError("kill process group " + std::to_string(state_->pid), err));
  }
  return {};
}

}  // namespace agent::platform
