#pragma once

// How records describe their keys (see json.h), and the traits the reader and the writer
// dispatch on.

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace agent::core::json {

// Objects keep their insertion order, which is what keeps fields in declared order on output.
// (Converting a Json into a plain nlohmann::json sorts its keys.)
using Json = nlohmann::ordered_json;

enum FieldOptions : unsigned {
  kNoOptions = 0,
  // Left out of the output when empty: "", 0, false, empty vector or map, nullopt, null.
  kOmitEmpty = 1u << 0,
  // An empty vector or map is written as null instead of [] or {}.
  kNullWhenEmpty = 1u << 1,
};

template <typename Record, typename Member>
struct FieldSpec {
  std::string_view key;
  Member Record::*member;
  unsigned options;
};

template <typename Record, typename Member>
constexpr FieldSpec<Record, Member> Field(std::string_view key, Member Record::*member,
                                          unsigned options = kNoOptions) {
  return FieldSpec<Record, Member>{key, member, options};
}

namespace detail {

template <typename T>
concept HasFields = requires { JsonFields(std::type_identity<T>{}); };

template <typename T>
concept HasCustom = requires(const T& v, const Json& j, T& out) {
  { ToJsonValue(v) } -> std::convertible_to<Json>;
  { FromJsonValue(j, out) } -> std::same_as<std::expected<void, std::string>>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr bool kIsRawJson = std::is_same_v<T, Json> || std::is_same_v<T, nlohmann::json>;

template <typename T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Go's name of an integer type, for type errors.
template <typename T>
constexpr std::string_view IntegerName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}

}  // namespace detail
}  // namespace agent::core::json
