#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/config/assistant_config.h"
#include "core/config/config_store.h"
#include "core/http/transport.h"
#include "core/json/json.h"
#include "runtime/clock.h"
#include "core/logs/loggers.h"

namespace agent::assistant::utils {

// What every assistant request needs: the two configurations its URL is built from and the
// transport that signs and sends it. The referenced objects outlive every task of the assistant.
struct Link {
  config::AssistantConfigStore& assistant_config;
  core::config::ConfigStore& general_config;
  core::http::HttpTransport& transport;
  runtime::Clock& clock;

  // Endpoint of the assistant configuration + "/V1.0/" + ProjectId + `path`, both
  // configurations read at every call; nothing is normalised. Nothing while the endpoint is
  // empty: then no request is made.
  std::optional<std::string> BuildURL(std::string_view path) const;
};

// Cycles of one kind (heartbeat, pull, reply) that may wait on the endpoint at once. With the
// product's periods and the transport's 10 s limit no more than two ever do, so the limit only
// bites when exchanges outlast their periods many times over: a tick then starts nothing.
inline constexpr int kMaxCyclesInFlight = 3;

// The JSON text of `body`, meant for `url`.
template <typename T>
std::expected<std::string, std::string> GetMarshalledRequestBody(const T& body, const std::string& url) {
  try {
    return core::json::Encode(body);
  } catch (const std::exception&) {
    core::logs::Assistant().error("Failed marshall request body for URL[{}]", url);
    return std::unexpected("Failed marshall request body for URL[" + url + "]");
  }
}

}  // namespace agent::assistant::utils
