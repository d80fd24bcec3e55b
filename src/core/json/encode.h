#pragma once

// Writing typed values as text, straight into the output: no Json is built on the way, so a
// body costs its own size.

#include <charconv>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/json/dom.h"
#include "core/json/fields.h"
#include "core/json/number.h"

namespace agent::core::json::detail {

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
void Write(const T& value, std::string& out);

template <typename T>
void WriteRecord(const T& record, std::string& out) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](const auto& f) {
          const auto& member = record.*(f.member);
          if ((f.options & kOmitEmpty) && IsEmpty(member)) return;
          if (!first) out.push_back(',');
          first = false;
          AppendQuoted(f.key, out);
          out.push_back(':');
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
            if ((f.options & kNullWhenEmpty) && member.empty()) {
              out += "null";
              return;
            }
          }
          Write(member, out);
        };
        (one(field), ...);
      },
      JsonFields(std::type_identity<T>{}));
  out.push_back('}');
}

template <typename T>
void Write(const T& value, std::string& out) {
  if constexpr (kIsRawJson<T>) {
    AppendValue(value, out);
  } else if constexpr (HasCustom<T>) {
    AppendValue(Json(ToJsonValue(value)), out);
  } else if constexpr (HasFields<T>) {
    WriteRecord(value, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(value, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (kIsInteger<T>) {
    char buf[32];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, written.ptr);
  } else if constexpr (std::is_same_v<T, float>) {
    AppendFloat32(value, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(static_cast<double>(value), out);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      Write(element, out);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    // std::map iterates in byte order of the keys: the order Go sorts map keys in.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(key, out);
      out.push_back(':');
      Write(element, out);
    }
    out.push_back('}');
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "null";
    } else {
      Write(*value, out);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it JsonFields or ToJsonValue/FromJsonValue");
  }
}

}  // namespace agent::core::json::detail
