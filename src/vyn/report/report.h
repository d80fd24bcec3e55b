#pragma once

#include <string>

#include "core/config/general_config.h"
#include "core/http/transport.h"
#include "vyn/model/metric.h"
#include "vyn/model/naming.h"
#include "vyn/model/process_info.h"

namespace agent::vyn::report {

// The naming facts of the general configuration that every metric post carries.
model::MetricIdentity IdentityOf(const core::config::GeneralConfig& config);

// The body SendMetricData posts for a sample, and SendProcessInfo for a list; they throw what the
// JSON writer throws.
std::string MetricBody(const model::MetricIdentity& identity, const model::InputMetric& data, bool isAggregated);
std::string ProcessInfoBody(const std::string& instance_id, const model::ChProcessList& list);

// Posts one sample as metric records (TTL 172800 when aggregated, 3600 otherwise). Every outcome
// is logged; a failed post is lost. Blocks the calling task until the exchange ends.
void SendMetricData(core::http::HttpTransport& transport, const model::MetricIdentity& identity,
                    const std::string& url, const model::InputMetric& data, bool isAggregated);

// Posts a body that the caller has already serialised.
void SendData(core::http::HttpTransport& transport, const std::string& url, std::string data);

// Posts a process list (the top-CPU inventory or vanished enabled processes) to "/process-info".
void SendProcessInfo(core::http::HttpTransport& transport, const std::string& instance_id, const std::string& url,
                     const model::ChProcessList& list);

}  // namespace agent::vyn::report
