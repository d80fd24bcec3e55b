#pragma once

// The one JSON layer of the agent. Records describe their keys once, next to the type:
//
//   struct Metric { std::string metric_name; std::map<std::string, std::string> dimensions; };
//   inline constexpr auto JsonFields(std::type_identity<Metric>) {
//     namespace json = agent::core::json;
//     return std::tuple{json::Field("metric_name", &Metric::metric_name),
//                       json::Field("dimensions", &Metric::dimensions, json::kOmitEmpty)};
//   }
//
// and are read and written with Encode / Decode / DecodeFirst. JsonFields is found by
// argument-dependent lookup through std::type_identity, so it lives in the record's namespace.
//
// The peers were built against Go's encoding/json, so reading and writing follow its rules:
// keys match without regard to ASCII letter case (an exact match wins), unknown keys are
// ignored, missing keys and null leave zero values, a value of the wrong type is an error;
// output is compact, fields come in declared order, "<", ">", "&", U+2028 and U+2029 are
// escaped, invalid UTF-8 becomes \ufffd, and numbers use Go's shortest float form.
//
// Types with a shape that fields cannot describe provide, in their own namespace,
//   agent::core::json::Json ToJsonValue(const T&);
//   std::expected<void, std::string> FromJsonValue(const agent::core::json::Json&, T&);
// and are then usable everywhere a record is (members, vectors, Encode, Decode).

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

// Compact writer with the escaping and number forms described above.
std::string Dump(const Json& value);
std::string Dump(const nlohmann::json& value);

// Go's text for a float64 (and, with FormatFloat32, a float32): shortest round-trip digits,
// exponent form below 1e-6 and from 1e21 on ("1e-7", "1e+21"), no fraction when integral.
std::string FormatFloat(double value);
std::string FormatFloat32(float value);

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

std::string TypeName(const Json& j);
std::string Mismatch(const Json& j, std::string_view where, std::string_view want);
bool KeyEqualFold(std::string_view a, std::string_view b);
// The double whose shortest text equals the float's shortest text (non-finite values unchanged).
double Float32AsDouble(float value);

template <typename T>
std::string_view IntegerName() {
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

template <typename T>
Json Write(const T& value);

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (kIsRawJson<T>) {
    return value.is_null();
  } else {
    return false;  // records are never empty, as in Go
  }
}

template <typename T>
Json WriteRecord(const T& record) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](const auto& f) {
          const auto& member = record.*(f.member);
          if ((f.options & kOmitEmpty) && IsEmpty(member)) return;
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
            if ((f.options & kNullWhenEmpty) && member.empty()) {
              out[std::string(f.key)] = nullptr;
              return;
            }
          }
          out[std::string(f.key)] = Write(member);
        };
        (one(field), ...);
      },
      JsonFields(std::type_identity<T>{}));
  return out;
}

template <typename T>
Json Write(const T& value) {
  if constexpr (kIsRawJson<T>) {
    return Json(value);
  } else if constexpr (HasCustom<T>) {
    return ToJsonValue(value);
  } else if constexpr (HasFields<T>) {
    return WriteRecord(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Json(static_cast<std::int64_t>(value));
    } else {
      return Json(static_cast<std::uint64_t>(value));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    // Through its own shortest text, so 0.1f is written as 0.1 like Go's float32.
    return Json(Float32AsDouble(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(value));
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(Write(element));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    // std::map iterates in byte order of the keys: the order Go sorts map keys in.
    Json out = Json::object();
    for (const auto& [key, element] : value) out[key] = Write(element);
    return out;
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return Json(nullptr);
    return Write(*value);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it JsonFields or ToJsonValue/FromJsonValue");
  }
}

template <typename T>
std::expected<void, std::string> Read(const Json& j, T& out, const std::string& where);

template <typename T>
std::expected<void, std::string> ReadRecord(const Json& j, T& out, const std::string& where) {
  if (j.is_null()) return {};
  if (!j.is_object()) return std::unexpected(Mismatch(j, where, "object"));
  std::expected<void, std::string> result;
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](const auto& f) {
          if (!result) return;
          const Json* found = nullptr;
          const Json* folded = nullptr;
          for (const auto& [key, value] : j.items()) {
            if (key == f.key) {
              found = &value;
              break;
            }
            // The last of several case-insensitive matches wins, as a later duplicate key does.
            if (KeyEqualFold(key, f.key)) folded = &value;
          }
          if (!found) found = folded;
          if (!found) return;
          const std::string path = where.empty() ? std::string(f.key) : where + "." + std::string(f.key);
          result = Read(*found, out.*(f.member), path);
        };
        (one(field), ...);
      },
      JsonFields(std::type_identity<T>{}));
  return result;
}

template <typename T>
std::expected<void, std::string> Read(const Json& j, T& out, const std::string& where) {
  if constexpr (kIsRawJson<T>) {
    out = T(j);
    return {};
  } else if constexpr (HasCustom<T>) {
    if (j.is_null()) return {};
    return FromJsonValue(j, out);
  } else if constexpr (HasFields<T>) {
    return ReadRecord(j, out, where);
  } else {
    if (j.is_null()) return {};  // null leaves the value as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return std::unexpected(Mismatch(j, where, "string"));
      out = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return std::unexpected(Mismatch(j, where, "bool"));
      out = j.get<bool>();
    } else if constexpr (kIsInteger<T>) {
      // Fractions and exponents parse as floats and are refused, as Go refuses "1.0" for an int.
      if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(Mismatch(j, where, IntegerName<T>()));
        }
        out = static_cast<T>(v);
      } else if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
            return std::unexpected(Mismatch(j, where, IntegerName<T>()));
          }
        } else {
          if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
            return std::unexpected(Mismatch(j, where, IntegerName<T>()));
          }
        }
        out = static_cast<T>(v);
      } else {
        return std::unexpected(Mismatch(j, where, IntegerName<T>()));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return std::unexpected(Mismatch(j, where, sizeof(T) == 4 ? "float32" : "float64"));
      out = static_cast<T>(j.get<double>());
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return std::unexpected(Mismatch(j, where, "array"));
      T values;
      values.reserve(j.size());
      for (const auto& element : j) {
        typename T::value_type v{};
        if (auto r = Read(element, v, where + "[]"); !r) return r;
        values.push_back(std::move(v));
      }
      out = std::move(values);
    } else if constexpr (IsStringMap<T>::value) {
      if (!j.is_object()) return std::unexpected(Mismatch(j, where, "object"));
      T values;
      for (const auto& [key, element] : j.items()) {
        typename T::mapped_type v{};
        if (auto r = Read(element, v, where + "." + key); !r) return r;
        values[key] = std::move(v);
      }
      out = std::move(values);
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type v{};
      if (auto r = Read(j, v, where); !r) return r;
      out = std::move(v);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form: give it JsonFields or ToJsonValue/FromJsonValue");
    }
    return {};
  }
}

std::expected<Json, std::string> ParseWhole(std::string_view text);
std::expected<Json, std::string> ParseFirst(std::string_view text);

}  // namespace detail

// The JSON value of `value` (objects in declared field order).
template <typename T>
Json ToJson(const T& value) {
  return detail::Write(value);
}

// Reads `j` into `out` under the reading rules above. JSON null leaves `out` unchanged.
template <typename T>
std::expected<void, std::string> FromJson(const Json& j, T& out) {
  return detail::Read(j, out, "");
}
template <typename T>
std::expected<void, std::string> FromJson(const nlohmann::json& j, T& out) {
  return detail::Read(Json(j), out, "");
}

// Compact text of `value`.
template <typename T>
std::string Encode(const T& value) {
  return Dump(detail::Write(value));
}

// `text` must hold exactly one JSON value (white space around it is allowed).
template <typename T>
std::expected<T, std::string> Decode(std::string_view text) {
  auto j = detail::ParseWhole(text);
  if (!j) return std::unexpected(j.error());
  T out{};
  if (auto r = detail::Read(*j, out, ""); !r) return std::unexpected(r.error());
  return out;
}

// Reads only the first JSON value of `text`; whatever follows it is not looked at. This is
// how configuration files are read.
template <typename T>
std::expected<T, std::string> DecodeFirst(std::string_view text) {
  auto j = detail::ParseFirst(text);
  if (!j) return std::unexpected(j.error());
  T out{};
  if (auto r = detail::Read(*j, out, ""); !r) return std::unexpected(r.error());
  return out;
}

// Parsing of a whole text or of its first value into a Json, for path-style readers.
inline std::expected<Json, std::string> Parse(std::string_view text) { return detail::ParseWhole(text); }
inline std::expected<Json, std::string> ParseFirst(std::string_view text) { return detail::ParseFirst(text); }

}  // namespace agent::core::json
