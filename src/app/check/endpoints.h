#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/check/report.h"

namespace agent::app::check {

// Which address of the configuration is checked; each has its own stakes.
enum class EndpointRole {
  kMonitoring,  // conf_vyn.json: heartbeats, settings, metric posts
  kAssistant,   // conf_assistant.json: tasks that run as root
  kMetadata,    // conf.json MetadataEndpoint: identity and temporary credentials
};

std::string_view RoleSubject(EndpointRole role);

struct AddressRules {
  // Ports from this one up can be served by any local user (ip_unprivileged_port_start).
  unsigned unprivileged_port_start = 1024;
  // A test or demo set-up on loopback: loopback addresses on any port are accepted.
  bool allow_loopback = false;
};

// The host and port of an absolute http(s) URL, the port defaulted by the scheme.
struct HostPort {
  std::string scheme;
  std::string host;  // without brackets
  unsigned port = 0;
};
std::optional<HostPort> SplitAddress(std::string_view url);

// True for a host that always means this machine: 127.0.0.0/8, ::1, an IPv4-mapped loopback
// address, the unspecified address, "localhost" and names below it.
bool IsLoopbackHost(std::string_view host);

// The verdict on one configured address, without any network: set, well-formed, not a loopback
// port that an unprivileged user could serve, https or a stated reason.
Finding CheckAddress(EndpointRole role, std::string_view url, const AddressRules& rules);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

// "2026-01-31 08:30:00 UTC".
std::string UtcText(std::chrono::sys_seconds time);

// Signatures carry the request time; the endpoint refuses a request whose time is this far from
// its own clock (the usual tolerance of such signatures, and the reference endpoint's).
inline constexpr std::chrono::seconds kSignatureTolerance{900};
// A skew that is still accepted but worth correcting.
inline constexpr std::chrono::seconds kSkewWarning{60};

// The verdict on the local clock compared with the endpoint's Date header; `skew` is local
// minus endpoint.
Finding ClockFinding(std::chrono::seconds skew);

}  // namespace agent::app::check
