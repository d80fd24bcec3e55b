#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::core::http {

// The canonical form of a header name: the first letter and every letter after a hyphen in
// upper case, the others in lower case ("x-sdk-date" -> "X-Sdk-Date"). A name holding a byte
// that is not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Request headers, keyed by canonical name, each with its values in the order they were added.
// The signature covers names and values exactly as stored here.
class Headers {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or an empty text when the header is absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;

  const Map& All() const { return map_; }
  bool Empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
};

}  // namespace agent::core::http
