#pragma once

// Default text forms of the model records for log lines: one line, fields in declared order
// separated by blanks inside braces, lists in brackets, an absent part as <nil>, e.g.
// {1700000040000 cpu [{cpu_usage 12.35  }]}.

#include <fmt/format.h>

#include <string_view>

#include "vyn/model/event.h"
#include "vyn/model/metric.h"
#include "vyn/model/process_info.h"

namespace agent::vyn::model::detail {

template <typename T>
struct RecordFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
};

template <typename T, typename Out>
Out FormatList(Out out, const std::vector<T>& list) {
  *out++ = '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) *out++ = ' ';
    out = fmt::format_to(out, "{}", list[i]);
  }
  *out++ = ']';
  return out;
}

}  // namespace agent::vyn::model::detail

template <>
struct fmt::formatter<agent::vyn::model::Metric>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::Metric> {
  auto format(const agent::vyn::model::Metric& m, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {}}}", m.MetricName, m.MetricValue, m.MetricPrefix,
                          m.CustomProcName);
  }
};

template <>
struct fmt::formatter<agent::vyn::model::InputMetric>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::InputMetric> {
  auto format(const agent::vyn::model::InputMetric& m, format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "{{{} {} ", m.CollectTime, m.Type);
    out = agent::vyn::model::detail::FormatList(out, m.Data);
    *out++ = '}';
    return out;
  }
};

template <>
struct fmt::formatter<agent::vyn::model::DimensionType>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::DimensionType> {
  auto format(const agent::vyn::model::DimensionType& d, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {}}}", d.Name, d.Value);
  }
};

template <>
struct fmt::formatter<agent::vyn::model::VynMetricData>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::VynMetricData> {
  auto format(const agent::vyn::model::VynMetricData& r, format_context& ctx) const {
    const auto& metric = r.Metric;
    auto out = fmt::format_to(ctx.out(), "{{{{{} ", metric.Namespace);
    out = agent::vyn::model::detail::FormatList(out, metric.Dimensions);
    out = fmt::format_to(out, " {} ", metric.MetricName);
    if (const auto& extra = metric.MetricExtraInfo) {
      out = fmt::format_to(out, "{{{} {} {} {}}}", extra->OriginMetricName, extra->MetricPrefix,
                           extra->MetricType, extra->CustomProcName);
    } else {
      out = fmt::format_to(out, "<nil>");
    }
    return fmt::format_to(out, "}} {} {} {} {}}}", r.TTL, r.CollectTime, r.Value, r.Unit);
  }
};

template <>
struct fmt::formatter<agent::vyn::model::VynEventData>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::VynEventData> {
  auto format(const agent::vyn::model::VynEventData& e, format_context& ctx) const {
    const auto& d = e.Detail;
    return fmt::format_to(ctx.out(), "{{{} {} {} {{{} {} {} {} {} {} {} {}}}}}", e.EventName,
                          e.EventSource, e.Time, d.Content, d.GroupID, d.ResourceID,
                          d.ResourceName, d.EventState, d.EventLevel, d.EventUser, d.EventType);
  }
};

template <>
struct fmt::formatter<agent::vyn::model::ProcessInfo>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::ProcessInfo> {
  auto format(const agent::vyn::model::ProcessInfo& p, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {} {}}}", p.Pid, p.Pname, p.Status, p.Cmdline,
                          p.CreateTime);
  }
};

// Lists print as [a b c]. Full specializations, so they win over fmt's range formatting where
// <fmt/ranges.h> is included too.
template <typename T>
struct agent::vyn::model::detail::RecordFormatter<std::vector<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const std::vector<T>& list, fmt::format_context& ctx) const {
    return FormatList(ctx.out(), list);
  }
};

template <>
struct fmt::formatter<std::vector<agent::vyn::model::Metric>>
    : agent::vyn::model::detail::RecordFormatter<std::vector<agent::vyn::model::Metric>> {};
template <>
struct fmt::formatter<agent::vyn::model::VynMetricDataArr>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::VynMetricDataArr> {};
template <>
struct fmt::formatter<agent::vyn::model::VynEventDataArr>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::VynEventDataArr> {};
template <>
struct fmt::formatter<agent::vyn::model::ChProcessList>
    : agent::vyn::model::detail::RecordFormatter<agent::vyn::model::ChProcessList> {};
