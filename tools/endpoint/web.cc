#include "web.h"

#include <httplib.h>

#include <array>
#include <fstream>

#include "control_token.h"
#include "endpoint.h"

namespace agent::tools::endpoint {
namespace {

constexpr std::size_t kMaxFile = 8 << 20;

// The page loads nothing but its own files and speaks to nothing but its own origin; even a
// text from an agent that slipped into the markup could not run or fetch anything.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

struct PageFile {
  std::string_view path;
  std::string_view file;  // below the web folder; empty: the charting library
  std::string_view type;
};

constexpr std::array kPageFiles = {
    PageFile{"/", "index.html", "text/html; charset=utf-8"},
    PageFile{"/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
    PageFile{"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
    PageFile{"/lib/chart.min.js", "", "text/javascript; charset=utf-8"},
};

bool IsLoopbackPeer(std::string_view address) {
  constexpr std::string_view kMapped = "::ffff:";
  if (address.starts_with(kMapped)) address.remove_prefix(kMapped.size());
  return address != "localhost" && IsLoopbackAddress(address);
}

std::string HeaderOf(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kMaxFile + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > kMaxFile) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

std::string_view HostOfHeader(std::string_view host_header) {
  if (host_header.starts_with('[')) {
    const auto close = host_header.find(']');
    return close == std::string_view::npos ? host_header : host_header.substr(1, close - 1);
  }
  return host_header.substr(0, host_header.find(':'));
}

std::optional<std::string> RefusalOfPage(const httplib::Request& req, std::string_view scheme) {
  if (!IsLoopbackPeer(req.remote_addr)) return "only loopback peers may use this";
  const std::string host = HeaderOf(req, "Host");
  if (!host.empty() && !IsLoopbackAddress(HostOfHeader(host))) return "Host is not a loopback address";
  const std::string origin = HeaderOf(req, "Origin");
  if (!origin.empty() && origin != std::string(scheme) + "://" + host) return "cross-origin requests are refused";
  const std::string site = HeaderOf(req, "Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return "cross-site requests are refused";
  if (req.method == "POST" && !HeaderOf(req, "Content-Type").starts_with("application/json")) {
    return "POST needs Content-Type application/json";
  }
  return std::nullopt;
}

std::optional<std::string> RefusalOfControl(const httplib::Request& req, std::string_view scheme,
                                            std::string_view token) {
  if (auto refused = RefusalOfPage(req, scheme)) return refused;
  const std::string key(kControlTokenHeader);
  if (req.get_header_value_count(key) != 1 || !SameToken(req.get_header_value(key), token)) {
    return "the control token is missing or wrong";
  }
  return std::nullopt;
}

bool Endpoint::ServeWeb(const httplib::Request& req, httplib::Response& res) {
  const PageFile* page = nullptr;
  for (const auto& f : kPageFiles) {
    if (req.path == f.path) page = &f;
  }
  if (page == nullptr) return false;

  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  auto plain = [&](int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
    return true;
  };
  if (req.method != "GET" && req.method != "HEAD") return plain(405, "GET only");
  // The files hold nothing of what the endpoint received: they need no token, and the page
  // takes the token from its own address.
  if (auto refused = RefusalOfPage(req, scheme_)) return plain(403, *refused);
  const std::string file = page->file.empty() ? options_.chart_js
                           : options_.web_dir.empty() ? std::string()
                                                      : options_.web_dir + "/" + std::string(page->file);
  if (file.empty()) return plain(404, "the dashboard is not served (no --web folder)");
  auto bytes = ReadSmallFile(file);
  if (!bytes) return plain(404, "cannot read " + file);
  res.status = 200;
  res.set_content(std::move(*bytes), std::string(page->type));
  return true;
}

}  // namespace agent::tools::endpoint
