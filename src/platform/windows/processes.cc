#include "platform/processes.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "platform/deadline.h"
#include "platform/windows/text.h"

namespace agent::platform {
namespace {

using windows::Handle;

Error Gone(Pid pid) { return Error{ESRCH, "process " + std::to_string(pid) + " does not exist"}; }

// Opening a process that does not exist fails with "invalid parameter".
Result<Handle> Open(Pid pid, DWORD access) {
  if (pid < 0) return std::unexpected(Gone(pid));
  Handle process(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
  if (!process) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return std::unexpected(Gone(pid));
    return std::unexpected(windows::LastError("open process " + std::to_string(pid), err));
  }
  return process;
}

struct ToolhelpEntry {
  Pid parent = 0;
  std::string name;
};

// Names and parents of every process, as the system's process list has them.
Result<std::unordered_map<Pid, ToolhelpEntry>> ProcessList() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::unexpected(windows::LastError("CreateToolhelp32Snapshot"));
  std::unordered_map<Pid, ToolhelpEntry> list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok; ok = ::Process32NextW(snapshot.get(), &entry)) {
    list[static_cast<Pid>(entry.th32ProcessID)] =
        ToolhelpEntry{static_cast<Pid>(entry.th32ParentProcessID), windows::Narrow(entry.szExeFile)};
  }
  return list;
}

Result<ToolhelpEntry> ListEntry(Pid pid) {
  auto list = ProcessList();
  if (!list) return std::unexpected(list.error());
  auto it = list->find(pid);
  if (it == list->end()) return std::unexpected(Gone(pid));
  return it->second;
}

struct Times {
  std::int64_t start_ms = 0;
  double user = 0;
  double system = 0;
};

Result<Times> TimesOf(Pid pid) {
  auto process = Open(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::unexpected(process.error());
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process->get(), &created, &exited, &kernel, &user)) {
    return std::unexpected(windows::LastError("GetProcessTimes " + std::to_string(pid)));
  }
  return Times{windows::FileTimeToUnixMs(created), windows::FileTimeSeconds(user), windows::FileTimeSeconds(kernel)};
}

Result<std::uint64_t> WorkingSet(Pid pid) {
  auto process = Open(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::unexpected(process.error());
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(process->get(), &counters, sizeof counters)) {
    return std::unexpected(windows::LastError("GetProcessMemoryInfo " + std::to_string(pid)));
  }
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

// The command line from the process's own parameters block (PEB -> process parameters ->
// CommandLine), read from its memory.
Result<std::string> ReadCommandLine(Pid pid) {
  auto process = Open(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!process) return std::unexpected(process.error());
  using QueryFn = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return std::unexpected(DataError("NtQueryInformationProcess is not available"));
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process->get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 || basic.PebBaseAddress == nullptr) {
    return std::unexpected(DataError("process " + std::to_string(pid) + " has no readable parameters"));
  }
  auto read = [&](const void* at, void* into, std::size_t size) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(process->get(), at, into, size, &got) && got == size;
  };
  // x64 layout: PEB.ProcessParameters at 0x20; RTL_USER_PROCESS_PARAMETERS.CommandLine at 0x70.
  const auto* peb = reinterpret_cast<const unsigned char*>(basic.PebBaseAddress);
  const unsigned char* parameters = nullptr;
  UNICODE_STRING command{};
  if (!read(peb + 0x20, &parameters, sizeof parameters) || parameters == nullptr ||
      !read(parameters + 0x70, &command, sizeof command)) {
    return std::unexpected(windows::LastError("read parameters of process " + std::to_string(pid)));
  }
  std::wstring text(command.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !read(command.Buffer, text.data(), command.Length)) {
    return std::unexpected(windows::LastError("read command line of process " + std::to_string(pid)));
  }
  return windows::Narrow(text);
}

Result<std::vector<Pid>> EnumeratePids() {
  std::vector<DWORD> ids(1024);
  for (;;) {
    DWORD bytes = 0;
    if (!::EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
      return std::unexpected(windows::LastError("EnumProcesses"));
    }
    // A full buffer may have cut the list short.
    if (bytes < ids.size() * sizeof(DWORD)) {
      ids.resize(bytes / sizeof(DWORD));
      break;
    }
    ids.resize(ids.size() * 2);
  }
  return std::vector<Pid>(ids.begin(), ids.end());
}

Result<std::uint64_t> TotalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::unexpected(windows::LastError("GlobalMemoryStatusEx"));
  return status.ullTotalPhys;
}

class WindowsProcesses final : public Processes {
 public:
  // Command lines are read on short tasks of `threads`, which must outlive this object.
  explicit WindowsProcesses(runtime::Threads& threads) : threads_(threads) {}

  Result<std::vector<Pid>> Pids() override { return EnumeratePids(); }

  Result<bool> Exists(Pid pid) override {
    if (pid < 0) return false;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_INVALID_PARAMETER) return false;
      if (err == ERROR_ACCESS_DENIED) return true;
      return std::unexpected(windows::LastError("open process " + std::to_string(pid), err));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      return std::unexpected(windows::LastError("GetExitCodeProcess " + std::to_string(pid)));
    }
    return code == STILL_ACTIVE;
  }

  Result<std::string> Name(Pid pid) override {
    return Map(ListEntry(pid), [](const ToolhelpEntry& e) { return e.name; });
  }

  Result<Pid> Parent(Pid pid) override {
    return Map(ListEntry(pid), [](const ToolhelpEntry& e) { return e.parent; });
  }

  Result<std::string> CommandLine(Pid pid) override { return ReadCommandLine(pid); }

  Result<std::int64_t> StartTimeMs(Pid pid) override {
    return Map(TimesOf(pid), [](const Times& t) { return t.start_ms; });
  }

  Result<ProcessTimes> CpuTimes(Pid pid) override {
    return Map(TimesOf(pid), [](const Times& t) { return ProcessTimes{t.user, t.system}; });
  }

  Result<std::uint64_t> ResidentBytes(Pid pid) override { return WorkingSet(pid); }

  Result<double> MemoryPercent(Pid pid) override {
    auto resident = WorkingSet(pid);
    if (!resident) return std::unexpected(resident.error());
    auto total = TotalMemory();
    if (!total) return std::unexpected(total.error());
    const float percent = 100 * static_cast<float>(*resident) / static_cast<float>(*total);
    return static_cast<double>(percent);
  }

  Result<ProcessTable> Snapshot() override {
    auto list = ProcessList();
    if (!list) return std::unexpected(list.error());
    ProcessTable table;
    table.taken_at = std::chrono::steady_clock::now();
    for (const auto& [pid, entry] : *list) {
      ProcessSample sample{pid, entry.parent, entry.name, 0, 0, 0};
      // Processes the agent may not open (the system's own) are listed with what is known.
      if (auto times = TimesOf(pid)) {
        sample.cpu_seconds = times->user + times->system;
        sample.start_time_ms = times->start_ms;
      }
      sample.resident_bytes = WorkingSet(pid).value_or(0);
      table.processes.emplace(pid, std::move(sample));
    }
    return table;
  }

  Result<std::vector<CommandLineEntry>> CommandLines(Duration limit) override {
    // Reading another process's memory can stall; the pass is given up at the limit, and a pass
    // still stuck makes the next one fail at once instead of piling up threads.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto result = QueryWithDeadline(
        "listing process command lines", limit,
        [abandoned] {
          return Map(EnumeratePids(), [&](const std::vector<Pid>& pids) {
            std::vector<CommandLineEntry> entries;
            for (Pid pid : pids) {
              if (abandoned->load()) break;
              auto text = ReadCommandLine(pid);
              entries.push_back(CommandLineEntry{pid, text && !text->empty() ? std::optional(*text) : std::nullopt});
            }
            return entries;
          });
        },
        DeadlineOptions{.pending = pending_, .key = "*", .start = GoOn(threads_)});
    if (!result && result.error().code == ETIMEDOUT) *abandoned = true;
    return result;
  }

  // Windows delivers no signals to other processes; only the kill (9) is carried out, as a
  // termination with exit code 1.
  Result<void> Signal(Pid pid, int signal) override {
    if (signal == 9) return Kill(pid);
    return std::unexpected(Error{ENOTSUP, "not supported by windows"});
  }

  Result<void> Kill(Pid pid) override {
    auto process = Open(pid, PROCESS_TERMINATE);
    if (!process) return std::unexpected(process.error());
    if (!::TerminateProcess(process->get(), 1)) {
      return std::unexpected(windows::LastError("terminate process " + std::to_string(pid)));
    }
    return {};
  }

 private:
  runtime::Threads& threads_;
  std::shared_ptr<PendingQueries> pending_ = std::make_shared<PendingQueries>();
};

}  // namespace

std::unique_ptr<Processes> NewProcesses(runtime::Threads& threads) { return std::make_unique<WindowsProcesses>(threads); }

}  // namespace agent::platform
