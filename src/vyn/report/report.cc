#include "vyn/report/report.h"

#include <exception>
#include <utility>

#include "core/http/post.h"
#include "core/json/json.h"
#include "core/logs/loggers.h"

namespace agent::vyn::report {
namespace {

using core::http::PostScript;
using spdlog::level::err;
using spdlog::level::info;

constexpr long kCreated = 201;

// A URL that cannot be parsed is an error before anything is sent; any answer but 201 is
// logged and dropped.
const PostScript kMetricPost{
    .service = "VYN",
    .accepted_statuses = {kCreated},
    .bad_url = {{err, "Create request Error:{error}"}},
    .failed = {{err, "request error {error}"}},
    .rejected = {{err, "Failed to send metric, url is: {url}, response code: {status}, response body is: {body}"}},
    .accepted = {{info, "Send metric successfully, url is: {url}"}},
};

const PostScript kDataPost{
    .service = "VYN",
    .accepted_statuses = {kCreated},
    .bad_url = {{err, "Create request Error: {error}, url is: {url}"}},
    .failed = {{err, "request error {error}, url is: {url}"}},
    .rejected = {{err, "Failed to send data, the response code: {status}, url is: {url}, response body is: {body}"}},
    .accepted = {{info, "Send data successfully, url is: {url}"}},
};

const PostScript kProcessInfoPost{
    .service = "VYN",
    .accepted_statuses = {kCreated},
    .bad_url = {{err, "Create request Error:{error}"}},
    .failed = {{err, "request error {error}"}},
    .rejected = {{info,
                  "Failed to send vyn process info, the response code: {status}, url is: {url}, response body is: {body}"}},
    .accepted = {{info, "Send process info success"}},
};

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
  (void)core::http::Post(transport, log, url, std::move(body), kMetricPost);
}

void SendData(core::http::HttpTransport& transport, const std::string& url, std::string data) {
  auto& log = core::logs::Vyn();
  log.debug("Data to send: {}, url is: {}", data, url);
  (void)core::http::Post(transport, log, url, std::move(data), kDataPost);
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
  (void)core::http::Post(transport, log, url, std::move(body), kProcessInfoPost);
}

}  // namespace agent::vyn::report
