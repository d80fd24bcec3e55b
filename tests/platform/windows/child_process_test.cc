#include "platform/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/host.h"
#include "platform/processes.h"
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
  auto processes = NewProcesses();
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

}  // namespace
}  // namespace agent::platform
