#include "app/check/check.h"

#include <filesystem>
#include <iostream>

#include "app/check/agent_log.h"
#include "app/check/collect.h"
#include "app/check/config_checks.h"
#include "app/check/file_checks.h"
#include "app/check/network_checks.h"
#include "app/check/report.h"
#include "platform/file_facts.h"
#include "platform/host.h"
#include "platform/native_text.h"

namespace agent::app::check {
namespace {

// The folder in both spellings the agent uses: forward slashes for its configuration files, the
// system's own for its lock and record files.
AgentFolder FolderOf(const std::string& dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(platform::PathFromUtf8(dir), ec);
  if (ec) absolute = platform::PathFromUtf8(dir);
  absolute = absolute.lexically_normal();
  std::string native = platform::Utf8FromPath(absolute);
  while (native.size() > 1 && (native.back() == '/' || native.back() == '\\')) native.pop_back();
  std::string slashed = native;
  for (auto& c : slashed) {
    if (c == '\\') c = '/';
  }
  return AgentFolder{.dir = slashed, .native_dir = native};
}

std::string DefaultDir() {
  const auto self = platform::ExecutablePath();
  if (!self) return ".";
  // The package links the command onto the path; the agent is beside the real file.
  std::error_code ec;
  const auto real = std::filesystem::canonical(platform::PathFromUtf8(*self), ec);
  return platform::Utf8FromPath((ec ? platform::PathFromUtf8(*self) : real).parent_path());
}

}  // namespace

void PrintUsage(std::ostream& out) {
  out << "Usage: agent-check [--allow-loopback] [DIR]\n"
         "       agent-check --collect [--plugins] [DIR]\n"
         "Checks the agent installed in DIR (default: the folder of this program) without changing\n"
         "anything: one line per check, ok, warn or FAIL with the reason and what to do; exits 0\n"
         "only when nothing failed.\n"
         "  --allow-loopback  accept endpoints on loopback ports that any local user could serve\n"
         "                    (test and demo set-ups)\n"
         "  --collect         make one collection as the agent would and print what it would post,\n"
         "                    as indented JSON; nothing is sent\n"
         "  --plugins         with --collect, also run each configured plugin once\n";
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::ostream& err) {
  Options options;
  for (const auto& arg : args) {
    if (arg == "--allow-loopback") {
      options.allow_loopback = true;
    } else if (arg == "--collect") {
      options.collect = true;
    } else if (arg == "--plugins") {
      options.plugins = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg.starts_with("-") || !options.dir.empty()) {
      err << "agent-check: unexpected argument \"" << arg << "\"\n";
      return std::nullopt;
    } else {
      options.dir = arg;
    }
  }
  if (options.plugins && !options.collect) {
    err << "agent-check: --plugins goes with --collect\n";
    return std::nullopt;
  }
  return options;
}

int CheckMain(const std::vector<std::string>& args) {
  const auto options =
      ParseOptions(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()), std::cerr);
  if (!options) {
    PrintUsage(std::cerr);
    return 2;
  }
  if (options->help) {
    PrintUsage(std::cout);
    return 0;
  }
  const AgentFolder folder = FolderOf(options->dir.empty() ? DefaultDir() : options->dir);
  runtime::SystemClock clock;
  runtime::SystemThreads threads;
  runtime::SystemLauncher launcher;
  runtime::SystemFiles files;
  if (options->collect) {
    const bool collected = Collect(folder, CollectOptions{.plugins = options->plugins}, clock, threads, launcher, files,
                                   std::cout, std::cerr);
    return collected ? 0 : 1;
  }

  AgentLog log;
  Report report;
  const LoadedConfig loaded = CheckConfigFiles(folder, clock, files, log, report);
  const AddressRules rules{.unprivileged_port_start = platform::UnprivilegedPortStart(),
                           .allow_loopback = options->allow_loopback};
  CheckNetwork(folder, loaded, rules, runtime::Timings::Standard().http, clock, threads, files, log, report);
  CheckFiles(folder, loaded, clock, threads, files, log, report);
  CheckPluginPrograms(folder, loaded, report);
  std::cout << "agent-check " << folder.dir << "\n";
  report.Print(std::cout);
  return report.Failed() ? 1 : 0;
}

}  // namespace agent::app::check
