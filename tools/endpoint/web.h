#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}  // namespace httplib

namespace agent::tools::endpoint {

// Why a request may not fetch the page's files, or nothing when it may. Only this machine may:
// the peer must be on loopback, the Host header must name a loopback host (so a name that a
// browser resolved to 127.0.0.1 cannot reach the endpoint from another site), a browser request
// must come from the page's own origin (`scheme`, "http" or "https", and the Host), and a POST
// must carry JSON (which a page of another origin cannot send without asking first).
std::optional<std::string> RefusalOfPage(const httplib::Request& req, std::string_view scheme);

// Why a request may not use the control API, or nothing when it may: what RefusalOfPage asks,
// and the control token in the X-Control-Token header. Loopback does not tell one user of this
// machine from another; the token, readable only by the user who started the endpoint, does.
std::optional<std::string> RefusalOfControl(const httplib::Request& req, std::string_view scheme,
                                            std::string_view token);

// The host of a Host header value ("127.0.0.1:18080" gives "127.0.0.1", "[::1]:80" gives "::1").
std::string_view HostOfHeader(std::string_view host_header);

}  // namespace agent::tools::endpoint
