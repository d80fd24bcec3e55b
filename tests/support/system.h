#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

// What tests look at in the system beneath the code under test, for the build's own system
// (system_linux.cc or system_windows.cc, chosen by CMake).
namespace agent::testing {

// The permission bits of a file (07777); nothing on a system without them (Windows).
std::optional<unsigned> FileMode(const std::filesystem::path& path);

// This process's resident memory now and at its peak, in KiB.
std::size_t ResidentKb();
std::size_t PeakResidentKb();
// Makes the peak start again from the present size; false where the system keeps the peak for
// the life of the process (Windows).
bool ResetPeakResident();

// Holds a file open the way a download under way holds its partial file, so that removals of
// abandoned partial files leave it alone, until the holder is destroyed.
class FileHolder {
 public:
  virtual ~FileHolder() = default;
};
std::unique_ptr<FileHolder> HoldAsBusy(const std::filesystem::path& path);

}  // namespace agent::testing
