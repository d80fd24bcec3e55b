#include "app/check/endpoints.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>

#include "core/http/url.h"

namespace agent::app::check {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<unsigned> Number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsIpv4Loopback(std::string_view host) {
  // Four decimal parts, the first 127 (or all zero: 0.0.0.0 reaches this machine).
  std::array<unsigned, 4> parts{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (part >= 4) return false;
      const auto value = Number(host.substr(start, i - start));
      if (!value || *value > 255) return false;
      parts[part++] = *value;
      start = i + 1;
    }
  }
  if (part != 4) return false;
  return parts[0] == 127 || (parts[0] == 0 && parts[1] == 0 && parts[2] == 0 && parts[3] == 0);
}

std::string Subject(EndpointRole role) { return std::string(RoleSubject(role)); }

}  // namespace

std::string_view RoleSubject(EndpointRole role) {
  switch (role) {
    case EndpointRole::kMonitoring: return "monitoring endpoint";
    case EndpointRole::kAssistant: return "assistant endpoint";
    case EndpointRole::kMetadata: return "metadata service";
  }
  return "endpoint";
}

std::optional<HostPort> SplitAddress(std::string_view url) {
  const auto parsed = core::http::ParseUrl(url);
  if (!parsed) return std::nullopt;
  HostPort out;
  out.scheme = parsed->scheme;
  std::string_view host = parsed->host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  out.host = Lower(host);
  if (!port.empty()) {
    const auto value = Number(port);
    if (!value || *value == 0 || *value > 65535) return std::nullopt;
    out.port = *value;
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool IsLoopbackHost(std::string_view host_in) {
  const std::string host = Lower(host_in);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (IsIpv4Loopback(host)) return true;
  if (host == "::1" || host == "::" || host == "0:0:0:0:0:0:0:1") return true;
  if (host.starts_with("::ffff:")) return IsIpv4Loopback(host.substr(7));
  return false;
}

Finding CheckAddress(EndpointRole role, std::string_view url, const AddressRules& rules) {
  const std::string subject = Subject(role);
  const bool metadata = role == EndpointRole::kMetadata;
  if (url.empty()) {
    switch (role) {
      case EndpointRole::kMonitoring:
        return {Verdict::kFail, subject,
                "not set: the agent sends no heartbeat and no monitoring data; set \"Endpoint\" in conf_vyn.json to "
                "the monitoring endpoint's https URL"};
      case EndpointRole::kAssistant:
        return {Verdict::kWarn, subject,
                "not set: the assistant is off (no heartbeat, no task runs); set \"Endpoint\" in "
                "conf_assistant.json to use it"};
      case EndpointRole::kMetadata:
        return {Verdict::kOk, subject, "http://169.254.169.254 (MetadataEndpoint not set: the link-local default)"};
    }
  }
  const auto address = SplitAddress(url);
  if (!address) {
    return {Verdict::kFail, subject,
            fmt::format("\"{}\" is no URL the agent can use: write scheme://host[:port][/path]", url)};
  }
  if (address->scheme != "http" && address->scheme != "https") {
    return {Verdict::kFail, subject,
            fmt::format("\"{}\": the agent speaks http and https only", url)};
  }
  if (!metadata && url.ends_with('/')) {
    return {Verdict::kWarn, subject,
            fmt::format("\"{}\" ends in \"/\": the agent appends \"/V1.0/...\" as it is, giving \"//V1.0\"; remove "
                        "the last \"/\"",
                        url)};
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    return {Verdict::kFail, subject,
            fmt::format("\"{}\" has a query or fragment: the agent appends its paths after it", url)};
  }
  if (IsLoopbackHost(address->host)) {
    const bool unprivileged = address->port >= rules.unprivileged_port_start;
    if (unprivileged && !rules.allow_loopback) {
      return {Verdict::kFail, subject,
              fmt::format("\"{}\" is loopback port {}, which any local user may listen on (ports from {} up need "
                          "no privilege): whoever listens there first answers in the endpoint's place{}; set the "
                          "real address (--allow-loopback accepts it for a test set-up)",
                          url, address->port, rules.unprivileged_port_start,
                          role == EndpointRole::kAssistant ? " and its tasks run as root" : "")};
    }
    return {Verdict::kOk, subject,
            fmt::format("\"{}\" ({})", url,
                        unprivileged ? "loopback, accepted by --allow-loopback"
                                     : "loopback port that only a privileged user can serve")};
  }
  if (address->scheme == "https") return {Verdict::kOk, subject, fmt::format("\"{}\" (https)", url)};
  if (metadata) {
    return {Verdict::kOk, subject, fmt::format("\"{}\" (plain http, as the metadata service speaks)", url)};
  }
  if (role == EndpointRole::kAssistant) {
    return {Verdict::kFail, subject,
            fmt::format("\"{}\" is plain http: the tasks that the agent runs as root travel unencrypted and anyone "
                        "on the way can change them; use https",
                        url)};
  }
  return {Verdict::kWarn, subject,
          fmt::format("\"{}\" is plain http: the posts and the settings in the answers travel unencrypted; use https",
                      url)};
}

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text.substr(25) != " GMT") return std::nullopt;
  const auto day = Number(text.substr(5, 2));
  const std::string_view month_name = text.substr(8, 3);
  const auto year = Number(text.substr(12, 4));
  const auto hour = Number(text.substr(17, 2));
  const auto minute = Number(text.substr(20, 2));
  const auto second = Number(text.substr(23, 2));
  if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == month_name) month = i + 1;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(month),
                                         std::chrono::day(*day)};
  if (month == 0 || !date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

std::string UtcText(std::chrono::sys_seconds time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

Finding ClockFinding(std::chrono::seconds skew) {
  const auto size = skew < std::chrono::seconds(0) ? -skew : skew;
  const std::string way = skew < std::chrono::seconds(0) ? "behind" : "ahead of";
  const std::string amount = size.count() >= 120 ? fmt::format("{} min {} s", size.count() / 60, size.count() % 60)
                                                 : fmt::format("{} s", size.count());
  if (size >= kSignatureTolerance) {
    return {Verdict::kFail, "clock",
            fmt::format("{} {} the endpoint's clock (its Date header): signatures are refused past {} minutes; set "
                        "the time (NTP)",
                        amount, way, kSignatureTolerance.count() / 60)};
  }
  if (size >= kSkewWarning) {
    return {Verdict::kWarn, "clock",
            fmt::format("{} {} the endpoint's clock (its Date header): signatures are refused past {} minutes; set "
                        "the time (NTP)",
                        amount, way, kSignatureTolerance.count() / 60)};
  }
  return {Verdict::kOk, "clock", fmt::format("within {} of the endpoint's clock (its Date header)", amount)};
}

}  // namespace agent::app::check
