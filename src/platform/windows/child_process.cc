#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cwctype>
#include <cwchar>
#include <vector>

#include "platform/child_process_calls.h"
#include "platform/windows/text.h"

namespace agent::platform {
namespace {

using windows::Handle;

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

// The agent's end of a child's output pipe, read with overlapped reads whose event the wait
// watches: anonymous pipes cannot be waited on, and a look at every pipe at a fixed rate costs
// CPU for every child that runs, also a silent one.
struct Reader {
  Handle pipe;
  Handle event;  // manual reset; signalled when the pending read has completed
  OVERLAPPED overlapped{};
  bool pending = false;
  char buffer[16384];

  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { Close(); }

  bool open() const { return static_cast<bool>(pipe); }

  // Takes what completed reads brought and starts the next read, until one is left pending or
  // the stream has ended (every writer has closed its end: ERROR_BROKEN_PIPE).
  void Service(OutputCapture& capture) {
    while (pipe) {
      if (pending) {
        DWORD n = 0;
        if (!::GetOverlappedResult(pipe.get(), &overlapped, &n, FALSE)) {
          if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
          pending = false;
          Close();
          return;
        }
        pending = false;
        capture.Append(std::string_view(buffer, n));
      }
      // ReadFile resets the event; a read that completes at once sets it again.
      if (!::ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
        Close();
        return;
      }
      pending = true;
    }
  }

  // A read still pending writes into `buffer` and `overlapped`: it is cancelled and its end
  // awaited before either goes away.
  void Close() {
    if (pipe && pending) {
      ::CancelIoEx(pipe.get(), &overlapped);
      DWORD n = 0;
      ::GetOverlappedResult(pipe.get(), &overlapped, &n, TRUE);
      pending = false;
    }
    pipe.Reset();
  }
};

// A unique name for each pipe: the process, a counter and the time keep names apart.
std::wstring PipeName() {
  static std::atomic<unsigned> counter{0};
  return L"\\\\.\\pipe\\agent-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
}

// A pipe for one output stream: the agent's end overlapped and never inherited, the child's end
// inheritable so that the handle list of the start can pass it on (and nothing else).
Result<Handle> MakePipe(Reader& reader) {
  const std::wstring name = PipeName();
  // One instance, created first by us, local clients only: nobody else can take the other end
  // between its creation and ours.
  Handle server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                   65536, 0, nullptr));
  if (!server) return std::unexpected(windows::LastError("CreateNamedPipe"));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle client(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!client) return std::unexpected(windows::LastError("open pipe"));
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(windows::LastError("CreateEvent"));
  reader.pipe = std::move(server);
  reader.event = std::move(event);
  reader.overlapped.hEvent = reader.event.get();
  return client;
}

Result<Handle> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(windows::LastError("open NUL"));
  return nul;
}

// The text of a captured stream as UTF-8 (see ProgramTextToUtf8), kept within `limit` bytes
// without cutting a character that the conversion made.
void ToUtf8(std::string& text, bool& truncated, std::size_t limit) {
  if (windows::IsUtf8(text)) return;
  text = windows::ProgramTextToUtf8(text, windows::ChildConsoleCodePage());
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  truncated = true;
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

// A started child on Windows: its process, the job that holds it and everything it starts, and
// the agent's ends of the output pipes.
class WindowsChild final : public ChildCalls {
 public:
  explicit WindowsChild(std::size_t output_limit) : ChildCalls(output_limit) {}

  Handle process;
  Handle job;  // the child and everything it starts; KillTree ends them all
  Pid pid = 0;
  Reader out_reader;
  Reader err_reader;

  // The first reads are under way before anyone waits, so a child that prints more than the
  // pipe holds is never stalled by a wait that has not begun.
  void StartReading() {
    out_reader.Service(out);
    err_reader.Service(err);
  }

  std::optional<ExitStatus> Collect() override {
    if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    return ExitStatus{.exited = true, .code = static_cast<int>(code)};
  }

  Result<void> KillTree() override {
    const bool ended = job ? ::TerminateJobObject(job.get(), 1) : ::TerminateProcess(process.get(), 1);
    if (!ended) return std::unexpected(windows::LastError("terminate process " + std::to_string(pid)));
    // The child itself is ended directly too: Wine's job termination has been seen to leave it
    // running under load, and a kill must end the child whatever the job does. A child the job
    // already ended makes this fail, which changes nothing.
    if (job) (void)::TerminateProcess(process.get(), 1);
    return {};
  }

  void EndAndCollect() override {
    if (job) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);  // also with a job: see KillTree
    ::WaitForSingleObject(process.get(), INFINITE);
  }

  bool StreamsOpen() const override { return out_reader.open() || err_reader.open(); }

  // Sleeps until output arrives, the child ends, or the wake time comes: nothing wakes the
  // thread while a child runs silently.
  void AwaitAndRead(bool watch_end, std::optional<Clock::time_point> wake) override {
    HANDLE handles[3];
    DWORD count = 0;
    if (watch_end) handles[count++] = process.get();
    if (out_reader.open()) handles[count++] = out_reader.event.get();
    if (err_reader.open()) handles[count++] = err_reader.event.get();
    DWORD wait_ms = INFINITE;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
      wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    }
    if (::WaitForMultipleObjects(count, handles, FALSE, wait_ms) == WAIT_FAILED) {
      // Nothing left that can be waited on: stop reading and only watch for the end.
      CloseStreams();
      ::WaitForSingleObject(process.get(), std::min<DWORD>(wait_ms, 20));
    }
    out_reader.Service(out);
    err_reader.Service(err);
  }

  void CloseStreams() override {
    out_reader.Close();
    err_reader.Close();
  }

  void Finish(ChildResult& result) override {
    ToUtf8(result.stdout_text, result.stdout_truncated, out.limit());
    ToUtf8(result.stderr_text, result.stderr_truncated, err.limit());
  }
};

}  // namespace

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

  auto child = std::make_unique<WindowsChild>(launch.output_limit);
  auto out_pipe = MakePipe(child->out_reader);
  if (!out_pipe) return std::unexpected(out_pipe.error());
  Handle child_out = std::move(*out_pipe);
  Handle child_err;
  if (launch.capture_stderr) {
    auto err_pipe = MakePipe(child->err_reader);
    if (!err_pipe) return std::unexpected(err_pipe.error());
    child_err = std::move(*err_pipe);
  } else {
    auto nul = OpenNul(GENERIC_WRITE);
    if (!nul) return std::unexpected(nul.error());
    child_err = std::move(*nul);
  }
  auto child_in = OpenNul(GENERIC_READ);
  if (!child_in) return std::unexpected(child_in.error());

  child->job.Reset(::CreateJobObjectW(nullptr, nullptr));
  if (!child->job) return std::unexpected(windows::LastError("CreateJobObject"));

  // Only the three standard handles pass to the child, whatever else the agent holds open and
  // however it was opened: without the list, a start that inherits handles would pass on every
  // inheritable one, so there is no start without it.
  HANDLE inherited[] = {child_in->get(), child_out.get(), child_err.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_buffer(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    return std::unexpected(windows::LastError("InitializeProcThreadAttributeList"));
  }
  struct ListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListCleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    return std::unexpected(windows::LastError("UpdateProcThreadAttribute"));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in->get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = attributes;

  std::wstring application = windows::Wide(program);
  std::wstring command_line = launch.verbatim_command_line.empty() ? CommandLineOf(launch.argv)
                                                                   : windows::Wide(launch.verbatim_command_line);
  std::wstring environment = EnvironmentBlock(launch.env);
  std::wstring directory = windows::Wide(launch.working_dir);
  PROCESS_INFORMATION info{};
  // Started suspended so that it is inside the job before it can start anything itself.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  const BOOL created = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                        environment.data(), directory.empty() ? nullptr : directory.c_str(),
                                        &startup.StartupInfo, &info);
  const DWORD create_error = ::GetLastError();
  if (!created) return std::unexpected(windows::LastError("start " + program, create_error));

  child->process.Reset(info.hProcess);
  Handle thread(info.hThread);
  child->pid = static_cast<Pid>(info.dwProcessId);
  // A process the job cannot take (a job that forbids nesting) runs without it: Kill then ends
  // that one process.
  if (!::AssignProcessToJobObject(child->job.get(), info.hProcess)) child->job.Reset();
  ::ResumeThread(thread.get());
  child->StartReading();
  const Pid pid = child->pid;
  return AdoptChild(pid, std::move(child), launch.exit_grace);
}

}  // namespace agent::platform
