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

#include "platform/child_process_calls.h"
#include "platform/hardening.h"
#include "platform/linux/cgroup.h"

extern char** environ;

namespace agent::platform {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

// A started child on Linux: its pid, a pidfd where the kernel has one, the agent's ends of the
// output pipes, and its cgroup.
class LinuxChild final : public ChildCalls {
 public:
  explicit LinuxChild(std::size_t output_limit) : ChildCalls(output_limit) {}
  ~LinuxChild() override {
    CloseStreams();
    CloseFd(pidfd_);
  }

  // The agent's ends of the output pipes, owned (and closed) by this object from the start.
  int& out_fd() { return out_fd_; }
  int& err_fd() { return err_fd_; }

  // Set once the child runs; until then the pipes are all this object owns.
  void Started(pid_t pid, std::optional<linux::RunCgroup> cgroup) {
    pid_ = pid;
    if (cgroup) cgroup_.emplace(std::move(*cgroup));
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }

  std::optional<ExitStatus> Collect() override {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) return StatusFrom(raw);
    // Someone else reaped it (a SIGCHLD set to SIG_IGN); the status is lost.
    if (r < 0 && errno == ECHILD) return ExitStatus{};
    return std::nullopt;
  }

  // SIGKILL to everything the child started: its cgroup, or else its process group.
  Result<void> KillTree() override {
    if (cgroup_ && cgroup_->Kill()) return {};
    if (::kill(-pid_, SIGKILL) == 0 || errno == ESRCH) return {};
    return std::unexpected(ErrnoError("kill process group " + std::to_string(pid_), errno));
  }

  void EndAndCollect() override {
    (void)KillTree();
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }

  bool StreamsOpen() const override { return out_fd_ >= 0 || err_fd_ >= 0; }

  void AwaitAndRead(bool watch_end, std::optional<Clock::time_point> wake) override {
    // Without a pidfd the end is noticed by polling every 20 ms.
    const auto now = Clock::now();
    const bool poll_end = watch_end && pidfd_ >= 0;
    if (watch_end && pidfd_ < 0) {
      wake = std::min(wake.value_or(Clock::time_point::max()), now + std::chrono::milliseconds(20));
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = pollfd{out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = pollfd{err_fd_, POLLIN, 0};
    if (poll_end) fds[n++] = pollfd{pidfd_, POLLIN, 0};
    int wait_ms = -1;
    if (wake && *wake != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) {
      // Nothing sensible to poll any more: stop reading and fall back to the end check.
      CloseStreams();
      if (!poll_end) ::usleep(20000);
    }
    Drain(out_fd_, out);
    Drain(err_fd_, err);
  }

  void CloseStreams() override {
    CloseFd(out_fd_);
    CloseFd(err_fd_);
  }

  // The run is over: its cgroup goes now, not when the ChildProcess does.
  void Finish(ChildResult&) override {
    if (cgroup_) cgroup_->Release();
  }

 private:
  // Reads what is available without blocking; closes a stream at its end.
  static void Drain(int& fd, OutputCapture& capture) {
    char buffer[65536];
    while (fd >= 0) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        capture.Append(std::string_view(buffer, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      CloseFd(fd);  // end of stream, or an error that ends it
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pidfd_ = -1;  // readable once the child has ended; -1 where the kernel lacks pidfd_open
  // The child's own cgroup, when it has one: KillTree ends everything in it, and it goes once
  // the child's run is over.
  std::optional<linux::RunCgroup> cgroup_;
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

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& launch) {
  if (launch.argv.empty()) return std::unexpected(Error{EINVAL, "start child: no program given"});
  const std::string& program = launch.argv.front();
  if (!launch.working_dir.empty()) {
    // Checked first so that the usual failure names its cause before anything is started.
    struct stat st {};
    if (::stat(launch.working_dir.c_str(), &st) != 0) return std::unexpected(ErrnoError("chdir " + launch.working_dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("chdir " + launch.working_dir, ENOTDIR));
  }

  auto child = std::make_unique<LinuxChild>(launch.output_limit);
  // Every descriptor here is close-on-exec; the child puts its own three in place.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  int null_fd = -1;
  auto close_all = [&] {
    for (int* fd : {&out_pipe[1], &err_pipe[1], &report[0], &report[1], &null_fd}) CloseFd(*fd);
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("stdout pipe", errno));
  child->out_fd() = out_pipe[0];
  out_pipe[1] = AboveStdio(out_pipe[1]);
  if (launch.capture_stderr) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return std::unexpected(ErrnoError("stderr pipe", e));
    }
    child->err_fd() = err_pipe[0];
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

  std::optional<linux::RunCgroup> cgroup;
  if (launch.contain_in_cgroup && !linux::RunCgroupSupport().parent.empty()) {
    // Without a cgroup (none could be made this time) the process group still holds the tree.
    if (auto made = linux::RunCgroup::Create(linux::RunCgroupSupport().parent)) cgroup.emplace(std::move(*made));
  }
  pid_t pid = Spawn(plan, cgroup ? cgroup->fd() : -1);
  if (pid < 0 && cgroup) {
    // A system that refuses clone3 (an old kernel, a filter) still gets a process group.
    cgroup.reset();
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
    if (failure.step == ChildFailure::kChdir) return std::unexpected(ErrnoError("chdir " + launch.working_dir, failure.error));
    return std::unexpected(ErrnoError("start " + program, failure.error));
  }

  child->Started(pid, std::move(cgroup));
  return AdoptChild(static_cast<Pid>(pid), std::move(child), launch.exit_grace);
}

}  // namespace agent::platform
