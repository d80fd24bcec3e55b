#include "vyn/report/report.h"

#include <exception>
#include <utility>

#include "core/http/url.h"
#include "core/json/json.h"
#include "core/logs/loggers.h"

namespace agent::vyn::report {
namespace {

constexpr std::string_view kServiceName = "VYN";
constexpr long kCreated = 201;

// Builds the POST; a URL that cannot be parsed is an error before anything is sent.
std::expected<core::http::Request, std::string> NewPost(const std::string& url, std::string body) {
  if (auto parsed = core::http::ParseUrl(url); !parsed) return std::unexpected(parsed.error());
  return core::http::Request{.method = "POST", .url = url, .headers = {}, .body = std::move(body)};
}

}  // namespace

std::string MetricBody(const model::MetricIdentity& identity, const model::InputMetric& data, bool isAggregated) {
  const auto records = model::BuildVynMetricData(data, isAggregated, identity);
  // A window without metrics is posted as null, not as an empty array.
  return records.empty() ? std::string("null") : core::json::Encode(records);
}

std::string ProcessInfoBody(const std::string& instance_id, const model::ChProcessList& list) {
  return core::json::Encode(model::BuildProcessInfoByList(list, instance_id));
}

model::MetricIdentity IdentityOf(const core::config::GeneralConfig& config) {
  return model::MetricIdentity{
      .InstanceId = config.InstanceId, .ExternalService = config.ExternalService, .ZubFlag = config.ZubFlag};
}

void SendMetricData(core::http::HttpTransport& transport, const model::MetricIdentity& identity,
                    const std::string& url, const model::InputMetric& data, bool isAggregated) {
  auto& log = core::logs::Vyn();
  std::string body;
  try {
    body = MetricBody(identity, data, isAggregated);
  } catch (const std::exception& e) {
    log.error("Failed marshall vyn metric data. Error: {}", e.what());
    return;
  }
  log.debug("Result metricData to send: {}", body);

  auto request = NewPost(url, std::move(body));
  if (!request) {
    log.error("Create request Error:{}", request.error());
    return;
  }
  auto response = transport.HTTPSend(std::move(*request), kServiceName);
  if (!response) {
    log.error("request error {}", response.error());
    return;
  }
  if (response->status == kCreated) {
    log.info("Send metric successfully, url is: {}", url);
  } else {
    log.error("Failed to send metric, url is: {}, response code: {}, response body is: {}", url, response->status,
              response->body);
  }
}

void SendData(core::http::HttpTransport& transport, const std::string& url, std::string data) {
  auto& log = core::logs::Vyn();
  log.debug("Data to send: {}, url is: {}", data, url);
  auto request = NewPost(url, std::move(data));
  if (!request) {
    log.error("Create request Error: {}, url is: {}", request.error(), url);
    return;
  }
  auto response = transport.HTTPSend(std::move(*request), kServiceName);
  if (!response) {
    log.error("request error {}, url is: {}", response.error(), url);
    return;
  }
  if (response->status == kCreated) {
    log.info("Send data successfully, url is: {}", url);
  } else {
    log.error("Failed to send data, the response code: {}, url is: {}, response body is: {}", response->status, url,
              response->body);
  }
}

void SendProcessInfo(core::http::HttpTransport& transport, const std::string& instance_id, const std::string& url,
                     const model::ChProcessList& list) {
  auto& log = core::logs::Vyn();
  std::string body;
  try {
    body = ProcessInfoBody(instance_id, list);
  } catch (const std::exception&) {
    log.info("Failed marshall vyn process info.\n");
    return;
  }
  auto request = NewPost(url, std::move(body));
  if (!request) {
    log.error("Create request Error:{}", request.error());
    return;
  }
  auto response = transport.HTTPSend(std::move(*request), kServiceName);
  if (!response) {
    log.error("request error {}", response.error());
    return;
  }
  if (response->status == kCreated) {
    log.info("Send process info success");
  } else {
    log.info("Failed to send vyn process info, the response code: {}, url is: {}, response body is: {}",
             response->status, url, response->body);
  }
}

}  // namespace agent::vyn::report
