#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cwctype>
#include <cwchar>
#include <mutex>
#include <vector>

#include "platform/windows/text.h"

namespace agent::platform {
namespace {

using Clock = std::chrono::steady_clock;
using windows::Handle;

// How often Wait looks at the pipes and the process while nothing happens.
constexpr DWORD kPollMs = 10;

// One argument in the quoting that the C runtime's command-line parser undoes.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring CommandLineOf(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += QuoteArgument(windows::Wide(a));
  }
  return line;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The agent's environment with the launch's additions replacing variables of the same name
// (names compare without regard to case on Windows), as a CreateProcessW block.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::wstring> extra;
  for (const auto& [name, value] : additions) extra.push_back(windows::Wide(name) + L"=" + windows::Wide(value));
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Entries such as "=C:=C:\dir" (per-drive folders) start with '='.
      const auto equals = entry.find(L'=', 1);
      const auto name = entry.substr(0, equals);
      const bool replaced = std::any_of(additions.begin(), additions.end(),
                                        [&](const auto& a) { return SameName(name, windows::Wide(a.first)); });
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& e : extra) block.append(e).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Keeps the first `limit` bytes of a stream and counts the rest away.
struct Capture {
  Handle pipe;
  std::string text;
  bool truncated = false;

  void Append(const char* data, std::size_t size, std::size_t limit) {
    std::size_t room = limit > text.size() ? limit - text.size() : 0;
    text.append(data, std::min(room, size));
    if (size > room) truncated = true;
  }

  // Reads what the pipe holds without blocking; closes the pipe at its end.
  void Drain(std::size_t limit) {
    char buffer[65536];
    while (pipe) {
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
        pipe.Reset();  // broken pipe: every writer has closed it
        return;
      }
      if (available == 0) return;
      DWORD n = 0;
      if (!::ReadFile(pipe.get(), buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) {
        pipe.Reset();
        return;
      }
      Append(buffer, n, limit);
    }
  }
};

Result<std::pair<Handle, Handle>> MakePipe() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return std::unexpected(windows::LastError("CreatePipe"));
  // Only the child's end is inherited.
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  return std::pair<Handle, Handle>{Handle(read), Handle(write)};
}

Result<Handle> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(windows::LastError("open NUL"));
  return nul;
}

// Whether CreateProcessW starts `program` as a Windows process: a PE image ("MZ") or a batch
// file. Wine would also start a program of its host system, but without a process handle that
// can be waited on or ended, so such a program is refused like on Windows itself.
bool IsWindowsProgram(const std::string& program) {
  const auto dot = program.find_last_of('.');
  if (dot != std::string::npos) {
    std::string extension = program.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".bat" || extension == ".cmd") return true;
  }
  Handle file(::CreateFileW(windows::Wide(program).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  if (!file) return true;  // CreateProcessW names the reason
  char magic[2] = {};
  DWORD n = 0;
  return ::ReadFile(file.get(), magic, sizeof magic, &n, nullptr) && n == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace

struct ChildProcess::State {
  Handle process;
  Handle job;  // the child and everything it starts; Kill ends them all
  Pid pid = 0;
  std::size_t limit = 0;
  Duration grace{};
  Capture out;
  Capture err;

  std::mutex mutex;  // guards `ended` against Kill, which may run on another thread
  bool ended = false;
  ExitStatus status;
  std::optional<Clock::time_point> grace_end;  // set when the end was seen
  std::optional<ChildResult> result;

  // Notes the child's end if it has come. Call with `mutex` held.
  bool CheckEnded() {
    if (ended) return true;
    if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    status.exited = true;
    status.code = static_cast<int>(code);
    ended = true;
    return true;
  }
};

// cmd.exe takes everything after /c as the command, and with /s drops only the outermost
// quotes: the line reaches it exactly as written. /d leaves out the AutoRun commands of the
// registry, which would otherwise run before every task.
ChildSpec ShellCommand(const std::string& command_line) {
  wchar_t system[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  const std::string cmd = (n > 0 && n < MAX_PATH ? windows::Narrow(system) : std::string("C:\\Windows\\System32")) + "\\cmd.exe";
  ChildSpec shell;
  shell.argv = {cmd, "/d", "/s", "/c", command_line};
  shell.verbatim_command_line = "\"" + cmd + "\" /d /s /c \"" + command_line + "\"";
  return shell;
}

// Windows ends every process with an exit code, also when it was terminated; codes such as
// 0xC0000005 read as the unsigned numbers the system shows.
std::string DescribeExit(const ExitStatus& status) {
  if (!status.exited) return "exit status unknown";
  return "exit status " + std::to_string(static_cast<std::uint32_t>(status.code));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->CheckEnded()) {
    if (state_->job) ::TerminateJobObject(state_->job.get(), 1);
    ::TerminateProcess(state_->process.get(), 1);  // also with a job: see Kill
    ::WaitForSingleObject(state_->process.get(), INFINITE);
  }
}

Pid ChildProcess::pid() const { return state_->pid; }

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& launch) {
  if (launch.argv.empty()) return std::unexpected(Error{EINVAL, "start child: no program given"});
  const std::string& program = launch.argv.front();
  if (!launch.working_dir.empty()) {
    // CreateProcessW reports a bad folder and a bad program alike; checking first names the cause.
    const DWORD attributes = ::GetFileAttributesW(windows::Wide(launch.working_dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return std::unexpected(windows::LastError("chdir " + launch.working_dir));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(Error{ENOTDIR, "chdir " + launch.working_dir + ": not a directory"});
    }
  }

  if (!IsWindowsProgram(program)) {
    return std::unexpected(Error{ENOEXEC, "start " + program + ": not a Windows program"});
  }

  auto state = std::make_unique<State>();
  state->limit = launch.output_limit;
  state->grace = launch.exit_grace;
  auto out_pipe = MakePipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  state->out.pipe = std::move(out_pipe->first);
  Handle child_out = std::move(out_pipe->second);
  Handle child_err;
  if (launch.capture_stderr) {
    auto err_pipe = MakePipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());
    state->err.pipe = std::move(err_pipe->first);
    child_err = std::move(err_pipe->second);
  } else {
    auto nul = OpenNul(GENERIC_WRITE);
    if (!nul) return std::unexpected(nul.error());
    child_err = std::move(*nul);
  }
  auto child_in = OpenNul(GENERIC_READ);
  if (!child_in) return std::unexpected(child_in.error());

  state->job.Reset(::CreateJobObjectW(nullptr, nullptr));
  if (!state->job) return std::unexpected(windows::LastError("CreateJobObject"));

  // Only the three standard handles pass to the child, whatever else the agent holds open.
  HANDLE inherited[] = {child_in->get(), child_out.get(), child_err.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_buffer(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  const bool have_list = ::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) &&
                         ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                     sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in->get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  if (have_list) startup.lpAttributeList = attributes;

  std::wstring application = windows::Wide(program);
  std::wstring command_line = launch.verbatim_command_line.empty() ? CommandLineOf(launch.argv)
                                                                   : windows::Wide(launch.verbatim_command_line);
  std::wstring environment = EnvironmentBlock(launch.env);
  std::wstring directory = windows::Wide(launch.working_dir);
  PROCESS_INFORMATION info{};
  // Started suspended so that it is inside the job before it can start anything itself.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                      (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL created = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                        environment.data(), directory.empty() ? nullptr : directory.c_str(),
                                        &startup.StartupInfo, &info);
  const DWORD create_error = ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(attributes);
  if (!created) return std::unexpected(windows::LastError("start " + program, create_error));

  state->process.Reset(info.hProcess);
  Handle thread(info.hThread);
  state->pid = static_cast<Pid>(info.dwProcessId);
  // A process the job cannot take (a job that forbids nesting) runs without it: Kill then ends
  // that one process.
  if (!::AssignProcessToJobObject(state->job.get(), info.hProcess)) state->job.Reset();
  ::ResumeThread(thread.get());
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
      if (s.CheckEnded() && !s.grace_end) s.grace_end = Clock::now() + s.grace;
    }
    s.out.Drain(s.limit);
    s.err.Drain(s.limit);
    auto now = Clock::now();
    if (s.grace_end && ((!s.out.pipe && !s.err.pipe) || now >= *s.grace_end)) break;
    if (!s.grace_end && deadline && now >= *deadline) return std::nullopt;
    // Anonymous pipes cannot be waited on; the process handle serves as the pause between looks.
    ::WaitForSingleObject(s.process.get(), s.grace_end ? 0 : kPollMs);
    if (s.grace_end) ::Sleep(kPollMs);
  }
  // Descendants that still hold the pipes get a broken pipe at their next write.
  s.out.pipe.Reset();
  s.err.pipe.Reset();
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
  // A child that has ended keeps its own exit status: a kill that comes too late fails instead
  // of claiming an end it did not cause.
  if (state_->CheckEnded()) {
    return std::unexpected(Error{ESRCH, "process " + std::to_string(state_->pid) + " has already ended"});
  }
  const bool ended = state_->job ? ::TerminateJobObject(state_->job.get(), 1) : ::TerminateProcess(state_->process.get(), 1);
  if (!ended) return std::unexpected(windows::LastError("terminate process " + std::to_string(state_->pid)));
  // The child itself is ended directly too: Wine's job termination has been seen to leave it
  // running under load, and a kill must end the child whatever the job does. A child the job
  // already ended makes this fail, which changes nothing.
  if (state_->job) (void)::TerminateProcess(state_->process.get(), 1);
  return {};
}

}  // namespace agent::platform
