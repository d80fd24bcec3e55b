#include "core/http/post.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/http/url.h"

namespace agent::core::http {
namespace {

bool QuotesRequest(const PostScript& script) {
  for (const PostLines* lines : {&script.bad_url, &script.failed, &script.sent, &script.rejected, &script.accepted}) {
    for (const PostLine& line : *lines) {
      if (line.text.find("{request}") != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

void WritePostLines(spdlog::logger& log, const PostLines& lines, const PostFields& fields) {
  for (const PostLine& line : lines) {
    if (!log.should_log(line.level)) continue;
    log.log(line.level, "{}",
            fmt::format(fmt::runtime(line.text), fmt::arg("url", fields.url), fmt::arg("error", fields.error),
                        fmt::arg("status", fields.status), fmt::arg("body", fields.body),
                        fmt::arg("request", fields.request)));
  }
}

std::expected<Response, std::string> Post(HttpTransport& transport, spdlog::logger& log, const std::string& url,
                                          std::optional<std::string> body, const PostScript& script) {
  // The body as sent, for the lines that quote it; the transport takes the body itself, so it
  // is copied only for a script that quotes it (every other post would copy its whole body).
  const std::string request_text = QuotesRequest(script) ? body.value_or(std::string()) : std::string();
  if (!script.bad_url.empty()) {
    if (auto parsed = ParseUrl(url); !parsed) {
      WritePostLines(log, script.bad_url, {.url = url, .error = parsed.error(), .request = request_text});
      return std::unexpected(parsed.error());
    }
  }
  auto response = transport.HTTPSend(Request{.method = "POST", .url = url, .headers = {}, .body = std::move(body)},
                                     script.service);
  if (!response) {
    WritePostLines(log, script.failed, {.url = url, .error = response.error(), .request = request_text});
    return std::unexpected(std::move(response.error()));
  }
  const PostFields fields{.url = url, .status = response->status, .body = response->body, .request = request_text};
  WritePostLines(log, script.sent, fields);
  if (std::find(script.accepted_statuses.begin(), script.accepted_statuses.end(), response->status) ==
      script.accepted_statuses.end()) {
    WritePostLines(log, script.rejected, fields);
    return std::unexpected(script.rejected_error);
  }
  WritePostLines(log, script.accepted, fields);
  return std::move(*response);
}

}  // namespace agent::core::http
