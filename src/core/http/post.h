#pragma once

#include <spdlog/logger.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/transport.h"
#include "core/json/json.h"

namespace agent::core::http {

// One line that a post writes at one of its steps: a level and a text in fmt's syntax whose
// named fields come from the exchange: {url}; {error}, the transport's or the decoder's error;
// {status} and {body}, the answer's; {request}, the body sent.
struct PostLine {
  spdlog::level::level_enum level;
  std::string_view text;
};
using PostLines = std::vector<PostLine>;

// What a signed POST writes at each step and which answers it takes. The texts stay with each
// caller: they are the lines that operators and the tests know, and no two callers word them
// alike.
struct PostScript {
  std::string_view service;  // the signing service: "VYN" or "HB"
  std::vector<long> accepted_statuses;
  PostLines bad_url = {};            // when not empty, the URL is parsed first: {error}
  PostLines failed = {};             // no answer: {error}
  PostLines sent = {};               // an answer, before its status is looked at
  PostLines rejected = {};           // a status not accepted: {status}, {body}
  std::string rejected_error = {};   // what a rejected status gives back
  PostLines accepted = {};           // an accepted status
  PostLines answer = {};             // before the answer is decoded: {body}
  PostLines undecodable = {};        // {body}, {error}
};

// Writes `lines` to `log` with the fields of one exchange; fields a step does not have are empty.
struct PostFields {
  std::string_view url;
  std::string_view error = {};
  long status = 0;
  std::string_view body = {};
  std::string_view request = {};
};
void WritePostLines(spdlog::logger& log, const PostLines& lines, const PostFields& fields);

// Signs and sends `body` to `url` as a POST of `script.service`, writing the script's lines on
// the way. Gives the answer when its status is accepted; otherwise the transport's error, the
// URL's, or `script.rejected_error`.
std::expected<Response, std::string> Post(HttpTransport& transport, spdlog::logger& log, const std::string& url,
                                          std::optional<std::string> body, const PostScript& script);

// Decodes an accepted answer's body, writing the script's `answer` and `undecodable` lines.
template <typename T>
std::expected<T, std::string> DecodeAnswer(spdlog::logger& log, const std::string& url, const Response& response,
                                           const PostScript& script) {
  WritePostLines(log, script.answer, {.url = url, .status = response.status, .body = response.body});
  auto decoded = json::Decode<T>(response.body);
  if (!decoded) {
    WritePostLines(log, script.undecodable,
                   {.url = url, .error = decoded.error(), .status = response.status, .body = response.body});
  }
  return decoded;
}

// Post, then DecodeAnswer.
template <typename T>
std::expected<T, std::string> PostAndDecode(HttpTransport& transport, spdlog::logger& log, const std::string& url,
                                            std::optional<std::string> body, const PostScript& script) {
  auto response = Post(transport, log, url, std::move(body), script);
  if (!response) return std::unexpected(std::move(response.error()));
  return DecodeAnswer<T>(log, url, *response, script);
}

}  // namespace agent::core::http
