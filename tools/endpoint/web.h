#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}  // namespace httplib

namespace agent::tools::endpoint {

// Why a request may not use the control API or the page, or nothing when it may. Only this
// machine may: the peer must be on loopback, the Host header must name a loopback host (so a
// name that a browser resolved to 127.0.0.1 cannot reach the endpoint from another site), a
// browser request must come from the page's own origin, and a POST must carry JSON (which a
// page of another origin cannot send without asking first).
std::optional<std::string> RefusalOfControl(const httplib::Request& req);

// The host of a Host header value ("127.0.0.1:18080" gives "127.0.0.1", "[::1]:80" gives "::1").
std::string_view HostOfHeader(std::string_view host_header);

}  // namespace agent::tools::endpoint
