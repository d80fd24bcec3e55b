// agent-endpoint: the reference peer of the agent on a loopback port. See usage below.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "endpoint.h"
#include "settings.h"

namespace {

using agent::tools::endpoint::Endpoint;
using agent::tools::endpoint::EndpointOptions;
using agent::tools::endpoint::Settings;

constexpr std::string_view kUsage =
    "usage: agent-endpoint [options]\n"
    "  --bind ADDR       loopback address to listen on (default 127.0.0.1; others are refused)\n"
    "  --port N          port (default 18080; 0 lets the system choose)\n"
    "  --settings FILE   JSON settings: identity, credentials, answers, tasks, misbehaviour\n"
    "  --record FILE     append one JSON line per received request\n"
    "  --keep N          requests kept in memory per path (default 200)\n"
    "  --no-auth         answer requests whose signature is invalid (still marked invalid)\n"
    "  --verbose         one line per request on standard error\n"
    "  --summary FILE    print a summary of a record file and exit\n"
    "  --web DIR         the dashboard's files (default " AGENT_ENDPOINT_WEB_DIR ")\n"
    "  --chart-js FILE   the charting library (default " AGENT_ENDPOINT_CHART_JS ")\n"
    "  --tls-cert FILE   serve HTTPS with this PEM certificate chain (needs --tls-key)\n"
    "  --tls-key FILE    the PEM private key of --tls-cert\n"
    "  --token-file FILE write the control token into FILE, a new file readable by this user only\n"
    "                    (default: control-token in a private folder made under $TMPDIR or /tmp)\n"
    "Dashboard at / on the same port: open it as /?token=TOKEN. Control API (loopback only, with the\n"
    "header X-Control-Token: TOKEN): GET|DELETE /_control/requests[?path=P&since=SEQ],\n"
    "GET|POST /_control/settings, POST /_control/misbehaviour, GET|POST /_control/tasks,\n"
    "GET /_control/summary, GET /_control/dashboard[?since=SEQ], POST /_control/shell-task,\n"
    "POST /_control/cancel.\n";

int Fail(const std::string& message) {
  std::cerr << "agent-endpoint: " << message << "\n";
  return 2;
}

// A folder only this user can enter, for the control token when no --token-file is given.
std::string PrivateFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/agent-endpoint-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

bool ParseCount(const std::string& text, long long min, long long max, long long& out) {
  try {
    std::size_t used = 0;
    out = std::stoll(text, &used);
    return used == text.size() && out >= min && out <= max;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  EndpointOptions options;
  options.web_dir = AGENT_ENDPOINT_WEB_DIR;
  options.chart_js = AGENT_ENDPOINT_CHART_JS;
  std::string settings_path;
  std::string summary_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    long long number = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--bind") {
      if (!value(options.bind_address)) return Fail("--bind needs an address");
    } else if (arg == "--port") {
      if (!value(text) || !ParseCount(text, 0, 65535, number)) return Fail("--port needs a number 0..65535");
      options.port = static_cast<int>(number);
    } else if (arg == "--settings") {
      if (!value(settings_path)) return Fail("--settings needs a file");
    } else if (arg == "--record") {
      if (!value(options.record_file)) return Fail("--record needs a file");
    } else if (arg == "--keep") {
      if (!value(text) || !ParseCount(text, 1, 1000000, number)) return Fail("--keep needs a number 1..1000000");
      options.keep_per_path = static_cast<std::size_t>(number);
    } else if (arg == "--no-auth") {
      options.no_auth = true;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--web") {
      if (!value(options.web_dir)) return Fail("--web needs a folder");
    } else if (arg == "--chart-js") {
      if (!value(options.chart_js)) return Fail("--chart-js needs a file");
    } else if (arg == "--tls-cert") {
      if (!value(options.tls_cert)) return Fail("--tls-cert needs a file");
    } else if (arg == "--tls-key") {
      if (!value(options.tls_key)) return Fail("--tls-key needs a file");
    } else if (arg == "--token-file") {
      if (!value(options.control_token_file)) return Fail("--token-file needs a file");
    } else if (arg == "--summary") {
      if (!value(summary_path)) return Fail("--summary needs a file");
    } else {
      std::cerr << kUsage;
      return Fail("unknown argument " + arg);
    }
  }

  if (options.tls_cert.empty() != options.tls_key.empty()) return Fail("--tls-cert and --tls-key go together");
  if (!summary_path.empty()) {
    if (!std::ifstream(summary_path)) return Fail("cannot read " + summary_path);
    std::cout << agent::tools::endpoint::Summarize(agent::tools::endpoint::ReadRecordFile(summary_path));
    return 0;
  }

  Settings settings;
  if (!settings_path.empty()) {
    std::ifstream in(settings_path);
    if (!in) return Fail("cannot read " + settings_path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = agent::tools::endpoint::ParseSettings(text.str());
    if (!parsed) return Fail(parsed.error());
    settings = std::move(*parsed);
  }

  // Request bodies of up to 16 MiB come and go on many threads. With the allocator's sliding
  // threshold, freed ones would stay in its per-thread arenas; above a fixed one they are mapped
  // and given back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);

  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string private_folder;
  if (options.control_token_file.empty()) {
    private_folder = PrivateFolder();
    if (private_folder.empty()) return Fail("cannot make a private folder for the control token");
    options.control_token_file = private_folder + "/control-token";
  }
  const auto remove_private_folder = [&] {
    std::error_code ec;
    if (!private_folder.empty()) std::filesystem::remove_all(private_folder, ec);
  };

  Endpoint endpoint(std::move(settings), options);
  auto port = endpoint.Start();
  if (!port) {
    remove_private_folder();
    return Fail(port.error());
  }
  const std::string host = options.bind_address.find(':') != std::string::npos ? "[" + options.bind_address + "]"
                                                                                : options.bind_address;
  const std::string scheme = options.tls_cert.empty() ? "http" : "https";
  std::cout << "agent-endpoint listening on " << scheme << "://" << host << ":" << *port << std::endl;
  // The token itself is never printed: this output often goes to a log that others can read.
  std::cout << "agent-endpoint: control token in " << options.control_token_file << std::endl;
  std::cout << "agent-endpoint: dashboard at " << scheme << "://" << host << ":" << *port
            << "/?token=<the control token>" << std::endl;

  int signal = 0;
  sigwait(&signals, &signal);
  std::cout << "agent-endpoint: signal " << signal << ", stopping" << std::endl;
  endpoint.Stop();
  remove_private_folder();
  return 0;
}
