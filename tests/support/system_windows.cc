#include "support/system.h"

#include <windows.h>
#include <psapi.h>

namespace agent::testing {
namespace {

PROCESS_MEMORY_COUNTERS Counters() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
  return counters;
}

// An open handle that does not share deletion, as PartialFile holds the file it writes.
class OpenFile final : public FileHolder {
 public:
  explicit OpenFile(HANDLE h) : h_(h) {}
  ~OpenFile() override { ::CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

std::optional<unsigned> FileMode(const std::filesystem::path&) { return std::nullopt; }

std::size_t ResidentKb() { return Counters().WorkingSetSize / 1024; }
std::size_t PeakResidentKb() { return Counters().PeakWorkingSetSize / 1024; }
bool ResetPeakResident() { return false; }

std::unique_ptr<FileHolder> HoldAsBusy(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<OpenFile>(h);
}

}  // namespace agent::testing
