// signed-post: posts one body to an endpoint URL the way a running agent does (conf.json of the
// given folder, identity and temporary credentials from its metadata service, the agent's own
// signer and transport) and prints the answer's status. End-to-end tests use it to put
// hand-made records into a running endpoint.
//
//   signed-post CONF_DIR URL BODY_FILE
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/transport.h"
#include "core/metadata/metadata.h"

int main(int argc, char** argv) {
  using namespace agent;
  if (argc != 4) {
    std::cerr << "usage: signed-post CONF_DIR URL BODY_FILE\n";
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::cerr << "signed-post: cannot read " << argv[3] << "\n";
    return 2;
  }
  std::stringstream body;
  body << in.rdbuf();

  runtime::SystemClock clock;
  runtime::SystemFiles files;
  core::config::CredentialState credentials;
  core::config::ConfigStore store(argv[1], credentials, clock, files, runtime::ConfigTimings{});
  std::unique_ptr<core::http::Transport> transport;
  core::metadata::Metadata metadata(
      credentials, [&transport](const std::string& url) { return transport->HTTPGet(url); }, clock);
  transport = std::make_unique<core::http::Transport>(store, credentials, clock, runtime::HttpTimings{});
  store.SetMetadataStep(&metadata);

  core::http::Request request{.method = "POST", .url = argv[2], .headers = {}, .body = body.str()};
  auto response = transport->HTTPSend(std::move(request), "VYN");
  if (!response) {
    std::cerr << "signed-post: " << response.error() << "\n";
    return 1;
  }
  std::cout << response->status << "\n";
  return response->status >= 200 && response->status < 300 ? 0 : 1;
}
