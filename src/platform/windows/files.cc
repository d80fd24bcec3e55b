#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <io.h>
#include <vector>

#include "platform/native_text.h"
#include "platform/windows/text.h"

namespace agent::platform {
namespace {

using windows::Handle;

Error FileError(std::string_view step, const std::string& path, DWORD code = ::GetLastError()) {
  return windows::LastError(std::string(step) + " " + path, code);
}

Result<void> WriteAll(HANDLE file, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(file, data.data(), chunk, &n, nullptr)) return std::unexpected(FileError("write", path));
    data.remove_prefix(n);
  }
  return {};
}

// Names for partial files: the process and a counter keep them apart within one machine, the
// tick count across restarts of a process with a reused id.
std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  char text[64];
  std::snprintf(text, sizeof text, "%lu-%llu-%u", ::GetCurrentProcessId(),
                static_cast<unsigned long long>(::GetTickCount64()), counter.fetch_add(1));
  return text;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  Handle file(::CreateFileW(windows::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(FileError("open", path));
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return std::unexpected(FileError("read", path));
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

// Windows has no permission bits: the file gets the ACL that its folder hands down.
Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned /*mode*/) {
  Handle file(::CreateFileW(windows::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(FileError("open", path));
  if (auto written = WriteAll(file.get(), data, path); !written) return written;
  if (!::CloseHandle(file.Release())) return std::unexpected(FileError("close", path));
  return {};
}

Result<void> AppendToFile(const std::string& path, std::string_view data, unsigned /*mode*/) {
  // Append-only access makes every write land at the end, also with other writers.
  Handle file(::CreateFileW(windows::Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(FileError("open", path));
  return WriteAll(file.get(), data, path);
}

Result<FileTail> ReadFileTail(const std::string& path, std::uint64_t limit) {
  Handle file(::CreateFileW(windows::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(FileError("open", path));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(FileError("stat", path));
  FileTail tail;
  tail.cut = static_cast<std::uint64_t>(size.QuadPart) > limit;
  if (tail.cut) {
    LARGE_INTEGER start{};
    start.QuadPart = size.QuadPart - static_cast<LONGLONG>(limit);
    if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return std::unexpected(FileError("seek", path));
  }
  char buffer[8192];
  while (tail.content.size() < limit) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>(sizeof buffer, limit - tail.content.size()));
    if (!::ReadFile(file.get(), buffer, want, &n, nullptr)) return std::unexpected(FileError("read", path));
    if (n == 0) break;
    tail.content.append(buffer, n);
  }
  return tail;
}

Result<void> RemoveFile(const std::string& path) {
  if (!::DeleteFileW(windows::Wide(path).c_str())) return std::unexpected(FileError("remove", path));
  return {};
}

// The file is opened without sharing its deletion, which is what keeps
// RemoveAbandonedPartialFiles away from it while it is open.
struct PartialFile::State {
  std::string path;
  Handle file;
  bool kept = false;
  ~State() {
    if (!file) return;
    file.Reset();
    if (!kept) ::DeleteFileW(windows::Wide(path).c_str());
  }
};

Result<PartialFile> PartialFile::Create(const std::string& dir, std::string_view prefix) {
  auto state = std::make_unique<State>();
  for (int attempt = 0;; ++attempt) {
    state->path = dir + "\\" + std::string(prefix) + UniqueSuffix();
    state->file.Reset(::CreateFileW(windows::Wide(state->path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (state->file) break;
    if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100) {
      return std::unexpected(FileError("create", state->path));
    }
  }
  return PartialFile(std::move(state));
}

PartialFile::PartialFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PartialFile::PartialFile(PartialFile&&) noexcept = default;
PartialFile& PartialFile::operator=(PartialFile&&) noexcept = default;
PartialFile::~PartialFile() = default;

const std::string& PartialFile::path() const { return state_->path; }

Result<void> PartialFile::Append(std::string_view data) { return WriteAll(state_->file.get(), data, state_->path); }

// Renamed through its own handle, so that no other process can take it between the last write
// and the rename.
Result<void> PartialFile::Keep(const std::string& target, unsigned /*mode*/) {
  if (!::FlushFileBuffers(state_->file.get())) return std::unexpected(FileError("flush", state_->path));
  const std::wstring wide_target = windows::Wide(target);
  const std::size_t size = sizeof(FILE_RENAME_INFO) + wide_target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(size, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(wide_target.size() * sizeof(wchar_t));
  std::copy(wide_target.begin(), wide_target.end(), info->FileName);
  if (!::SetFileInformationByHandle(state_->file.get(), FileRenameInfo, info, static_cast<DWORD>(size))) {
    return std::unexpected(FileError("rename", state_->path + " to " + target));
  }
  state_->kept = true;
  return {};
}

void RemoveAbandonedPartialFiles(const std::string& dir, std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(windows::Wide(dir)), ec)) {
    if (!windows::Narrow(entry.path().filename().wstring()).starts_with(prefix)) continue;
    // Fails with a sharing violation while a PartialFile holds the file.
    ::DeleteFileW(entry.path().wstring().c_str());
  }
}

// Through std::filesystem, whose Windows form asks the C runtime (_wstat64, _wmkdir) and keeps
// its errno-style codes and texts.
Result<bool> PathExists(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(PathFromUtf8(path), ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return std::unexpected(Error{ec.value(), "stat " + path + ": " + ec.message()});
  return true;
}

Result<void> CreateFolder(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::create_directory(PathFromUtf8(path), ec) || !ec) return {};
  return std::unexpected(Error{ec.value(), "mkdir " + path + ": " + ec.message()});
}

Result<void> ReadFileInPieces(const std::string& path, const std::function<bool(std::string_view)>& sink) {
  Handle file(::CreateFileW(windows::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(FileError("open", path));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      return std::unexpected(FileError("read", path));
    }
    if (n == 0 || !sink(std::string_view(buffer.data(), n))) return {};
  }
}

// Windows has no permission bits: folders get the ACL that their parent hands down.
Result<void> CreateDirectories(const std::string& path, unsigned /*mode*/) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(windows::Wide(path)), ec);
  if (ec) return std::unexpected(Error{ec.value(), "create folder " + path + ": " + ec.message()});
  return {};
}

Result<void> CreateFileIfMissing(const std::string& path, unsigned /*mode*/) {
  Handle file(::CreateFileW(windows::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(FileError("create", path));
  return {};
}

void RestrictOpenedFile(std::FILE* file, unsigned /*max_mode*/) {
  if (file == nullptr) return;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (handle != INVALID_HANDLE_VALUE) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
}

bool CanHoldFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
  if (name.find_first_of("<>:\"/\\|?*") != std::string_view::npos) return false;
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) return false;
  // Device names stay devices in every folder, with any extension ("nul.zip").
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (stem == device) return false;
  }
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
    return false;
  }
  return windows::Wide(name).size() <= 255;
}

bool IsExecutableFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(windows::Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string_view DirectorySeparators() { return "\\/"; }

char SearchPathSeparator() { return ';'; }

std::size_t VolumeNameLength(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return 2;
  // \\server\share: two leading separators, a server name, a separator and a share name.
  if (path.size() < 5 || !separator(path[0]) || !separator(path[1]) || separator(path[2])) return 0;
  std::size_t end = 2;
  while (end < path.size() && !separator(path[end])) ++end;
  if (end + 1 >= path.size() || separator(path[end + 1])) return 0;
  ++end;
  while (end < path.size() && !separator(path[end])) ++end;
  return end;
}

bool IsAbsolutePath(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;  // \\server\share
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2]);
}

}  // namespace agent::platform
