#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/json.h"

namespace agent::app::check {

// The keys a record reads, taken from the record's own field list, so the check knows exactly
// the keys the agent's reader knows.
template <typename T>
std::vector<std::string> KnownKeys() {
  std::vector<std::string> keys;
  std::apply([&](const auto&... field) { (keys.emplace_back(field.key), ...); }, JsonFields(std::type_identity<T>{}));
  return keys;
}

struct Typo {
  std::string key;    // as written in the file
  std::string known;  // the key it most likely meant
};

// Keys of `object` that the reader ignores but that look like one of `known`: the reader matches
// letter case on its own, so these differ by a misspelling, a transposition or the separators
// ("cpu-first-pct-threshold", "Endpiont").
std::vector<Typo> FindTypos(const core::json::Json& object, const std::vector<std::string>& known);

// The key `key` may have meant, if any (see FindTypos).
std::string LooksLike(std::string_view key, const std::vector<std::string>& known);

}  // namespace agent::app::check
