#include "platform/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/host.h"
#include "platform/processes.h"
#include "platform/windows/text.h"
#include "support/temp_dir.h"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;

std::string Cmd() {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  return std::filesystem::path(system).string() + "\\cmd.exe";
}

// The shell that shell tasks use: the line reaches cmd.exe as written, quotes included.
ChildSpec Shell(const std::string& line) { return ShellCommand(line); }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(WindowsChildProcess, OutputAndExitCodes) {
  const struct {
    const char* line;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo hello", 0, "hello", ""},
      {"echo oops 1>&2 & exit /b 3", 3, "", "oops"},
      {"exit /b 255", 255, "", ""},
      {"echo \"a  b\" & echo \"c\"", 0, "\"a  b\" \r\n\"c\"", ""},
  };
  for (const auto& c : cases) {
    auto result = ChildProcess::Run(Shell(c.line), 60s);
    ASSERT_TRUE(result) << c.line << ": " << result.error().message;
    EXPECT_TRUE(result->status.exited) << c.line;
    EXPECT_EQ(result->status.code, c.code) << c.line;
    EXPECT_EQ(Trimmed(result->stdout_text), c.out) << c.line;
    EXPECT_EQ(Trimmed(result->stderr_text), c.err) << c.line;
    EXPECT_FALSE(result->timed_out);
  }
}

TEST(WindowsChildProcess, EnvironmentAndWorkingFolder) {
  agent::testing::TempDir dir("child");
  ChildSpec child = Shell("cd & echo %AGENT_CHILD_TEST%");
  child.working_dir = dir.Path();
  child.env = {{"AGENT_CHILD_TEST", "given"}};
  auto result = ChildProcess::Run(child, 60s);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(result->stdout_text.find("given"), std::string::npos) << result->stdout_text;
  const std::string folder = dir.Fs().filename().string();
  EXPECT_NE(result->stdout_text.find(folder), std::string::npos) << result->stdout_text;
}

TEST(WindowsChildProcess, StartFailuresAreValues) {
  agent::testing::TempDir dir("child");
  ChildSpec missing_program;
  missing_program.argv = {(dir.Fs() / "missing.exe").string()};
  EXPECT_FALSE(ChildProcess::Start(missing_program));

  ChildSpec missing_folder = Shell("echo x");
  missing_folder.working_dir = (dir.Fs() / "missing").string();
  auto started = ChildProcess::Start(missing_folder);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with("chdir ")) << started.error().message;

  // Only Windows programs start: a host program that Wine could reach (/bin/sh through its Z:
  // drive) would run without a handle to wait on or end it.
  agent::testing::TempDir scripts("child");
  std::ofstream(scripts.Fs() / "script.sh") << "#!/bin/sh\necho hi\n";
  ChildSpec script;
  script.argv = {(scripts.Fs() / "script.sh").string()};
  auto refused = ChildProcess::Start(script);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ENOEXEC);
}

TEST(WindowsChildProcess, OutputBeyondTheLimitIsReadAndDropped) {
  ChildSpec child = Shell("for /l %i in (1,1,2000) do @echo 0123456789");
  child.output_limit = 100;
  auto result = ChildProcess::Run(child, 120s);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout_text.size(), 100u);
  EXPECT_TRUE(result->stdout_truncated);
  EXPECT_EQ(result->status.code, 0);
}

TEST(WindowsChildProcess, TimeOutEndsTheWholeTree) {
  // The shell starts a second shell that spins; ending the job ends both.
  auto started = ChildProcess::Start(Shell(Cmd() + " /c \"for /l %i in (1,0,2) do @rem\""));
  ASSERT_TRUE(started) << started.error().message;
  auto& child = *started;
  EXPECT_FALSE(child->Wait(200ms));
  runtime::SystemThreads threads;
  auto processes = NewProcesses(threads);
  std::vector<Pid> grandchildren;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (grandchildren.empty() && std::chrono::steady_clock::now() < deadline) {
    if (auto table = processes->Snapshot()) {
      for (const auto& [pid, p] : table->processes) {
        if (p.parent == child->pid()) grandchildren.push_back(pid);
      }
    }
    if (grandchildren.empty()) ::Sleep(20);
  }
  ASSERT_FALSE(grandchildren.empty());
  ASSERT_TRUE(child->Kill());
  const ChildResult result = child->Wait();
  EXPECT_TRUE(result.status.exited);
  EXPECT_NE(result.status.code, 0);
  EXPECT_FALSE(ProcessAlive(child->pid()));
  for (Pid pid : grandchildren) {
    const auto gone = std::chrono::steady_clock::now() + 60s;
    while (ProcessAlive(pid) && std::chrono::steady_clock::now() < gone) ::Sleep(20);
    EXPECT_FALSE(ProcessAlive(pid)) << pid;
  }
  EXPECT_FALSE(child->Kill());  // once ended, a kill fails: the end was not its doing

  auto timed = ChildProcess::Run(Shell("for /l %i in (1,0,2) do @rem"), 300ms);
  ASSERT_TRUE(timed) << timed.error().message;
  EXPECT_TRUE(timed->timed_out);
  EXPECT_NE(timed->status.code, 0);
}

// A handle the agent left inheritable by mistake does not reach a child: only its three standard
// handles pass. The pipe's write end is closed here; the read end sees the end of the pipe at
// once unless a child holds a copy.
TEST(WindowsChildProcess, OnlyTheStandardHandlesPassToTheChild) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
  auto child = ChildProcess::Start(Shell("ping -n 60 127.0.0.1 >nul"));
  ASSERT_TRUE(child) << child.error().message;
  ::CloseHandle(write);
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    DWORD available = 0;
    ended = !::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) && ::GetLastError() == ERROR_BROKEN_PIPE;
    if (!ended) ::Sleep(20);
  }
  ::CloseHandle(read);
  EXPECT_TRUE(ended) << "the child inherited a handle that is not one of its standard handles";
  EXPECT_FALSE((*child)->Wait(0ms)) << "the child ended early; the check proves nothing";
  EXPECT_TRUE((*child)->Kill());
  (*child)->Wait();
}

TEST(WindowsText, Utf8IsRecognised) {
  const struct {
    const char* bytes;
    bool utf8;
  } cases[] = {
      {"plain ASCII", true},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", true},
      {"cut at the end \xe6\x97", true},
      {"h\x82llo", false},            // CP437 e acute
      {"\xc0\xaf", false},            // overlong
      {"\xed\xa0\x80", false},       // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xe6\x97 middle", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::IsUtf8(c.bytes), c.utf8) << c.bytes;
}

TEST(WindowsText, ProgramTextIsReadInItsCodePage) {
  const struct {
    std::string bytes;
    UINT code_page;
    std::string text;
  } cases[] = {
      {"h\x82llo w\x94rld", 437, "h\xc3\xa9llo w\xc3\xb6rld"},
      {"\xc8\xd5\xb1\xbe", 936, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\x93\xfa\x96\x7b", 932, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\x8f\xe0\xa8\xa2\xa5\xe2", 866, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      // Valid UTF-8 stays as it is whatever the code page.
      {"h\xc3\xa9llo", 437, "h\xc3\xa9llo"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::ProgramTextToUtf8(c.bytes, c.code_page), c.text) << c.code_page;
}

// cmd.exe writes to a pipe in its console's code page; the result is the text it printed, as far
// as that page holds it.
TEST(WindowsChildProcess, OutputInTheConsoleCodePageComesBackAsText) {
  const std::wstring said = L"h\u00e9llo w\u00f6rld \u65e5\u672c";
  const UINT page = windows::ChildConsoleCodePage();
  const int n = ::WideCharToMultiByte(page, 0, said.data(), static_cast<int>(said.size()), nullptr, 0, nullptr, nullptr);
  std::string held(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(page, 0, said.data(), static_cast<int>(said.size()), held.data(), n, nullptr, nullptr);
  const std::string want = windows::ProgramTextToUtf8(held, page);

  auto result = ChildProcess::Run(Shell("echo " + windows::Narrow(said)), 60s);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(Trimmed(result->stdout_text), want) << "code page " << page;
  EXPECT_TRUE(windows::IsUtf8(result->stdout_text));
  // Output that is UTF-8 already (a program that writes it, here through chcp) stays as it is.
  auto utf8 = ChildProcess::Run(Shell("chcp 65001 >nul & echo " + windows::Narrow(said)), 60s);
  ASSERT_TRUE(utf8) << utf8.error().message;
  EXPECT_EQ(Trimmed(utf8->stdout_text), windows::Narrow(said));
}

// A wait sleeps until output arrives or the child ends: output written long before the end is
// there as soon as it is written, and the end is seen at once.
TEST(WindowsChildProcess, WaitsWakeForOutputAndForTheEnd) {
  auto child = ChildProcess::Start(Shell("echo first& ping -n 3 127.0.0.1 >nul& echo second"));
  ASSERT_TRUE(child) << child.error().message;
  const auto started = std::chrono::steady_clock::now();
  const auto result = (*child)->Wait(120s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_text, "first\r\nsecond\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
}  // namespace agent::platform
