#pragma once

// Reading into typed values with the rules of Go's encoding/json, from text (in place) or from a
// Json. Recursion follows the nesting of the C++ types, never the nesting of the input: whatever
// lies deeper than a type reaches is skipped by a loop or built by one.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/dom.h"
#include "core/json/fields.h"
#include "core/json/number.h"
#include "core/json/text.h"

namespace agent::core::json::detail {

// "json: cannot unmarshal <value> into field <path> of type <want>" ("into value" at the top).
std::string TypeError(std::string_view value, std::string_view path, std::string_view want);

// Whether an object key names a field, Go's way: byte for byte, or with ASCII letters in either
// case, and "ſ" (U+017F) for an s and the Kelvin sign (U+212A) for a k.
bool KeyMatchesField(std::string_view key, std::string_view name);

// What the values read from a document may take, at most, beyond the document itself: a multiple
// of its size and an allowance. Typed values have a fixed size whatever their text, so without a
// bound the three bytes of "{}," could make a record of hundreds; a document that would cost
// more is refused. Realistic documents take a small fraction of it.
inline constexpr std::size_t kMemoryMultiple = 16;
inline constexpr std::size_t kMemoryAllowance = std::size_t{1} << 20;

// Go's decoder reads on past a value of the wrong type and reports the first such error at the
// end; the path names the value being read. Reading stops for good when the memory budget is
// spent.
struct ReadContext {
  std::optional<std::string> error;
  std::string path;
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  std::size_t limit = 0;  // the budget at the start, for the message
  bool stopped = false;

  static ReadContext ForText(std::string_view text) {
    ReadContext ctx;
    ctx.limit = ctx.budget = kMemoryMultiple * text.size() + kMemoryAllowance;
    return ctx;
  }
  void Fail(std::string_view value, std::string_view want) {
    if (!error) error = TypeError(value, path, want);
  }
  void FailWith(std::string message) {
    if (!error) error = std::move(message);
  }
  void Refund(std::size_t bytes) { budget += bytes; }
  // Takes `bytes` from the budget; when they are not there, the document is refused.
  bool Charge(std::size_t bytes) {
    if (bytes <= budget) {
      budget -= bytes;
      return true;
    }
    if (!stopped) error = "json: the values of the document would take more than " + std::to_string(limit) + " bytes";
    stopped = true;
    return false;
  }
};

// A Json seen through the interface of TextCursor.
template <typename J>
class DomCursor {
 public:
  explicit DomCursor(const J& j) : j_(&j) {}

  Kind kind() const {
    using nlohmann::detail::value_t;
    switch (j_->type()) {
      case value_t::boolean: return Kind::kBool;
      case value_t::number_integer:
      case value_t::number_unsigned:
      case value_t::number_float: return Kind::kNumber;
      case value_t::string: return Kind::kString;
      case value_t::array: return Kind::kArray;
      case value_t::object: return Kind::kObject;
      default: return Kind::kNull;
    }
  }
  bool ReadBool() { return j_->template get<bool>(); }
  void ReadString(std::string& out) { out = j_->template get_ref<const std::string&>(); }
  // Integers as their digits; a double in exponent form, so that an integer field refuses it.
  std::string_view ReadNumber() {
    std::to_chars_result written;
    if (j_->is_number_unsigned()) {
      written = std::to_chars(number_, number_ + sizeof number_, j_->template get<std::uint64_t>());
    } else if (j_->is_number_integer()) {
      written = std::to_chars(number_, number_ + sizeof number_, j_->template get<std::int64_t>());
    } else {
      written = std::to_chars(number_, number_ + sizeof number_, j_->template get<double>(),
                              std::chars_format::scientific);
    }
    return std::string_view(number_, static_cast<std::size_t>(written.ptr - number_));
  }
  template <typename F>
  void Elements(F&& f) {
    for (const auto& element : *j_) {
      DomCursor cursor(element);
      f(cursor);
    }
  }
  template <typename F>
  void Members(F&& f) {
    for (auto it = j_->cbegin(); it != j_->cend(); ++it) {
      DomCursor cursor(*it);
      f(std::string_view(it.key()), cursor);
    }
  }
  const J& value() const { return *j_; }

 private:
  const J* j_;
  char number_[40];
};

// The value at the cursor as Go reads it into interface{}.
// A Json takes at most about 24 times its text ("[[],[],...]": an element of 16 bytes and an
// empty array of 32 for every 3 bytes), so it is not charged to the budget.
template <typename To>
To ReadRaw(TextCursor& in, std::optional<std::string>& refused, ReadContext&) {
  const std::string_view text = in.Skip();
  return BuildValue<To>(text, Span{0, text.size()}, Numbers::kFloat64, refused);
}
template <typename To, typename J>
To ReadRaw(DomCursor<J>& in, std::optional<std::string>& refused, ReadContext&) {
  return CopyAsFloat64<To>(in.value(), refused);
}

// Calls f with the value at the cursor as a Json, for types that read themselves from one.
template <typename F>
void WithJson(TextCursor& in, ReadContext&, F&& f) {
  const std::string_view text = in.Skip();
  std::optional<std::string> unused;
  f(BuildValue<Json>(text, Span{0, text.size()}, Numbers::kExact, unused));
}
template <typename J, typename F>
void WithJson(DomCursor<J>& in, ReadContext&, F&& f) {
  if constexpr (std::is_same_v<J, Json>) {
    f(in.value());
  } else {
    std::optional<std::string> unused;
    f(CopyAsFloat64<Json>(in.value(), unused));
  }
}

template <typename T, typename C>
void Read(C& in, T& out, ReadContext& ctx);

template <typename T>
constexpr auto FieldKeys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    JsonFields(std::type_identity<T>{}));
}

// Go's choice of field for a key: the field named exactly so, else the first field in declared
// order whose name matches with case folding.
template <std::size_t N>
std::size_t FieldFor(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (KeyMatchesField(key, keys[i])) return i;
  }
  return N;
}

// Keys apply in document order: a later key for the same field reads into it again, so its
// value wins, except null, which leaves most values as they are.
template <typename T, typename C>
void ReadRecord(C& in, T& out, ReadContext& ctx) {
  static constexpr auto kKeys = FieldKeys<T>();
  constexpr auto fields = JsonFields(std::type_identity<T>{});
  in.Members([&](std::string_view key, auto& value) {
    const std::size_t index = FieldFor(kKeys, key);
    if (index == kKeys.size()) return;  // unknown keys are skipped
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          const auto one = [&](const auto& field) {
            if (i++ != index) return;
            const std::size_t mark = ctx.path.size();
            if (!ctx.path.empty()) ctx.path.push_back('.');
            ctx.path += field.key;
            Read(value, out.*(field.member), ctx);
            ctx.path.resize(mark);
          };
          (one(f), ...);
        },
        fields);
  });
}

template <typename T, typename C>
void ReadScalar(C& in, T& out, ReadContext& ctx, Kind kind) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (kind != Kind::kString) return ctx.Fail(KindName(kind), "string");
    in.ReadString(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kind != Kind::kBool) return ctx.Fail(KindName(kind), "bool");
    out = in.ReadBool();
  } else if constexpr (kIsInteger<T>) {
    if (kind != Kind::kNumber) return ctx.Fail(KindName(kind), IntegerName<T>());
    const std::string_view text = in.ReadNumber();
    if constexpr (std::is_signed_v<T>) {
      const auto v = ParseInt(text);
      if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        return ctx.Fail("number " + std::string(text), IntegerName<T>());
      }
      out = static_cast<T>(*v);
    } else {
      const auto v = ParseUint(text);
      if (!v || *v > std::numeric_limits<T>::max()) return ctx.Fail("number " + std::string(text), IntegerName<T>());
      out = static_cast<T>(*v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr std::string_view name = sizeof(T) == 4 ? "float32" : "float64";
    if (kind != Kind::kNumber) return ctx.Fail(KindName(kind), name);
    const std::string_view text = in.ReadNumber();
    std::optional<T> v;
    if constexpr (sizeof(T) == 4) {
      v = ParseFloat32(text);
    } else {
      v = ParseFloat64(text);
    }
    if (!v) return ctx.Fail("number " + std::string(text), name);
    out = *v;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it JsonFields or ToJsonValue/FromJsonValue");
  }
}

template <typename T, typename C>
void Read(C& in, T& out, ReadContext& ctx) {
  if (ctx.stopped) return;
  const Kind kind = in.kind();
  if constexpr (kIsRawJson<T>) {
    if (kind == Kind::kNumber) {
      // A number Go cannot hold leaves the value as it was; deeper inside, it becomes null.
      const std::string_view text = in.ReadNumber();
      const auto number = ParseFloat64(text);
      if (!number) return ctx.Fail("number " + std::string(text), "float64");
      out = T(*number);
      return;
    }
    std::optional<std::string> refused;
    out = ReadRaw<T>(in, refused, ctx);
    if (refused) ctx.Fail("number " + *refused, "float64");
  } else if constexpr (HasCustom<T>) {
    if (kind == Kind::kNull) return;
    WithJson(in, ctx, [&](const Json& j) {
      if (auto r = FromJsonValue(j, out); !r) ctx.FailWith(r.error());
    });
  } else if constexpr (HasFields<T>) {
    if (kind == Kind::kNull) return;
    if (kind != Kind::kObject) return ctx.Fail(KindName(kind), "object");
    ReadRecord(in, out, ctx);
  } else if constexpr (IsVector<T>::value) {
    // Like a Go slice: null empties it; elements already there are read into, as Go does when
    // a repeated key gives the list again.
    if (kind == Kind::kNull) return out.clear();
    if (kind != Kind::kArray) return ctx.Fail(KindName(kind), "array");
    const std::size_t mark = ctx.path.size();
    ctx.path += "[]";
    std::size_t count = 0;
    in.Elements([&](auto& element) {
      if (ctx.stopped) return;
      if (count == out.size()) {
        if (out.size() == out.capacity()) {
          // Grown by half. The new room is charged before it is taken, and the old one stays
          // charged until the elements have moved out of it.
          const std::size_t element = sizeof(typename T::value_type);
          const std::size_t old_capacity = out.capacity();
          const std::size_t new_capacity = old_capacity + std::max<std::size_t>(4, old_capacity / 2);
          if (!ctx.Charge(new_capacity * element)) return;
          out.reserve(new_capacity);
          ctx.Refund(old_capacity * element);
        }
        out.emplace_back();
      }
      Read(element, out[count], ctx);
      ++count;
    });
    ctx.path.resize(mark);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(count), out.end());
  } else if constexpr (IsStringMap<T>::value) {
    // Like a Go map: null empties it; each member is read into a fresh value and stored, so
    // keys given again replace earlier values and keys already there stay.
    if (kind == Kind::kNull) return out.clear();
    if (kind != Kind::kObject) return ctx.Fail(KindName(kind), "object");
    in.Members([&](std::string_view key, auto& value) {
      // A tree node: the pair, three links and a colour, and the allocator's own header.
      if (!ctx.Charge(sizeof(typename T::value_type) + 48)) return;
      typename T::mapped_type element{};
      const std::size_t mark = ctx.path.size();
      ctx.path.push_back('.');
      ctx.path += key;
      Read(value, element, ctx);
      ctx.path.resize(mark);
      out.insert_or_assign(std::string(key), std::move(element));
    });
  } else if constexpr (IsOptional<T>::value) {
    // Like a Go pointer: null resets it; a value is read into what is there already.
    if (kind == Kind::kNull) return out.reset();
    if (!out) out.emplace();
    Read(in, *out, ctx);
  } else {
    if (kind == Kind::kNull) return;  // null leaves strings, numbers and bools as they are
    ReadScalar(in, out, ctx, kind);
  }
}

}  // namespace agent::core::json::detail
