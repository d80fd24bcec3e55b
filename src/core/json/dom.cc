#include "core/json/dom.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/number.h"
#include "core/json/text.h"

namespace agent::core::json::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename J>
constexpr bool kOrdered = std::is_same_v<typename J::object_t, nlohmann::ordered_map<std::string, J>>;

template <typename J>
J NumberValue(std::string_view text, Numbers numbers, std::optional<std::string>& refused) {
  if (numbers == Numbers::kExact && text != "-0") {
    if (auto u = ParseUint(text)) return J(*u);
    if (auto i = ParseInt(text)) return J(*i);
  }
  if (auto d = ParseFloat64(text)) return J(*d);
  if (numbers == Numbers::kFloat64) {
    if (!refused) refused = std::string(text);
    return J(nullptr);
  }
  const double inf = std::numeric_limits<double>::infinity();
  return J(text.starts_with('-') ? -inf : inf);
}

// Moves the last `count` values of `values`, with their keys, into a new object. A repeated key
// keeps its first place and takes the later value.
template <typename J>
J MakeObject(std::vector<J>& values, std::vector<std::string>& keys, std::size_t count) {
  J object = J::object();
  auto& members = object.template get_ref<typename J::object_t&>();
  const std::size_t first_value = values.size() - count;
  const std::size_t first_key = keys.size() - count;
  if constexpr (kOrdered<J>) {
    // Linear look-ups would make an object of n distinct keys cost n*n; an index keeps it linear.
    std::unordered_map<std::string_view, std::size_t> index;
    const bool indexed = count > 16;
    if (indexed) index.reserve(count);
    std::vector<std::size_t> slot(count);
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view key = keys[first_key + i];
      std::size_t found = i;
      if (indexed) {
        found = index.try_emplace(key, i).first->second;
      } else {
        for (std::size_t k = 0; k < i; ++k) {
          if (keys[first_key + k] == key) {
            found = k;
            break;
          }
        }
      }
      slot[i] = found == i ? distinct++ : slot[found];
    }
    members.reserve(distinct);
    for (std::size_t i = 0; i < count; ++i) {
      if (slot[i] == members.size()) {
        members.Container::emplace_back(std::move(keys[first_key + i]), std::move(values[first_value + i]));
      } else {
        members.Container::operator[](slot[i]).second = std::move(values[first_value + i]);
      }
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      members[std::move(keys[first_key + i])] = std::move(values[first_value + i]);
    }
  }
  values.resize(first_value);
  keys.resize(first_key);
  return object;
}

template <typename J>
J MakeArray(std::vector<J>& values, std::size_t count) {
  J array = J::array();
  auto& elements = array.template get_ref<typename J::array_t&>();
  elements.reserve(count);
  const std::size_t first = values.size() - count;
  for (std::size_t i = first; i < values.size(); ++i) elements.push_back(std::move(values[i]));
  values.resize(first);
  return array;
}

void AppendInteger(auto value, std::string& out) {
  char buf[32];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, written.ptr);
}

template <typename J>
void AppendScalar(const J& j, std::string& out) {
  using nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::boolean: out += j.template get<bool>() ? "true" : "false"; break;
    case value_t::number_integer: AppendInteger(j.template get<std::int64_t>(), out); break;
    case value_t::number_unsigned: AppendInteger(j.template get<std::uint64_t>(), out); break;
    case value_t::number_float: AppendFloat(j.template get<double>(), out); break;
    case value_t::string: AppendQuoted(j.template get_ref<const std::string&>(), out); break;
    default: out += "null"; break;  // null, and the binary and discarded kinds JSON text has not
  }
}

}  // namespace

template <typename J>
J BuildValue(std::string_view text, Span span, Numbers numbers, std::optional<std::string>& refused) {
  // Finished values wait here until their container closes; `open` holds, per open container,
  // where its values begin. Keys wait beside them.
  struct Open {
    bool object;
    std::size_t first;
  };
  std::vector<J> values;
  std::vector<std::string> keys;
  std::vector<Open> open;
  TextCursor cursor(text.substr(0, span.end), span.begin);
  const auto read_key = [&] {
    keys.emplace_back();
    cursor.ReadString(keys.back());
    cursor.Take();  // ':'
  };
  for (;;) {
    switch (cursor.kind()) {
      case Kind::kObject:
      case Kind::kArray: {
        const bool object = cursor.Take() == '{';
        if (cursor.Peek() == (object ? '}' : ']')) {
          cursor.Take();
          values.push_back(object ? J::object() : J::array());
          break;
        }
        open.push_back({object, values.size()});
        if (object) read_key();
        continue;
      }
      case Kind::kString: {
        std::string s;
        cursor.ReadString(s);
        values.emplace_back(std::move(s));
        break;
      }
      case Kind::kNumber: values.push_back(NumberValue<J>(cursor.ReadNumber(), numbers, refused)); break;
      case Kind::kBool: values.emplace_back(cursor.ReadBool()); break;
      case Kind::kNull:
        cursor.Skip();
        values.emplace_back(nullptr);
        break;
    }
    // After a value: the next member or element, or the ends of the containers it closes.
    for (;;) {
      if (open.empty()) return std::move(values.back());
      if (cursor.Take() == ',') {
        if (open.back().object) read_key();
        break;
      }
      const Open closing = open.back();
      open.pop_back();
      const std::size_t count = values.size() - closing.first;
      J container = closing.object ? MakeObject(values, keys, count) : MakeArray(values, count);
      values.push_back(std::move(container));
    }
  }
}

template <typename To, typename From>
To CopyAsFloat64(const From& from, std::optional<std::string>& refused) {
  using nlohmann::detail::value_t;
  const auto scalar = [&](const From& j) -> To {
    switch (j.type()) {
      case value_t::number_integer: return To(static_cast<double>(j.template get<std::int64_t>()));
      case value_t::number_unsigned: return To(static_cast<double>(j.template get<std::uint64_t>()));
      case value_t::number_float: {
        const double d = j.template get<double>();
        if (std::isfinite(d)) return To(d);
        if (!refused) refused = d < 0 ? "-1e999" : "1e999";
        return To(nullptr);
      }
      case value_t::boolean: return To(j.template get<bool>());
      case value_t::string: return To(j.template get_ref<const std::string&>());
      default: return To(nullptr);
    }
  };
  // Each open container of the source with its copy; the copy's elements are reserved up front,
  // so pointers to them stay valid while the walk fills them.
  struct Open {
    const From* source;
    typename From::const_iterator next;
    To* target;
  };
  const auto start = [](const From& j, To& target) {
    if (j.is_array()) {
      target = To::array();
      target.template get_ref<typename To::array_t&>().reserve(j.size());
    } else {
      target = To::object();
      if constexpr (kOrdered<To>) target.template get_ref<typename To::object_t&>().reserve(j.size());
    }
  };
  To root;
  if (!from.is_structured()) return scalar(from);
  std::vector<Open> open;
  start(from, root);
  open.push_back({&from, from.cbegin(), &root});
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.source->cend()) {
      open.pop_back();
      continue;
    }
    const From& element = *top.next;
    To* slot = nullptr;
    if (top.source->is_array()) {
      auto& elements = top.target->template get_ref<typename To::array_t&>();
      elements.emplace_back();
      slot = &elements.back();
    } else {
      auto& members = top.target->template get_ref<typename To::object_t&>();
      if constexpr (kOrdered<To>) {
        members.Container::emplace_back(top.next.key(), To());
        slot = &members.Container::back().second;
      } else {
        slot = &members[top.next.key()];
      }
    }
    ++top.next;
    if (element.is_structured()) {
      start(element, *slot);
      open.push_back({&element, element.cbegin(), slot});
    } else {
      *slot = scalar(element);
    }
  }
  return root;
}

template <typename J>
void AppendValue(const J& value, std::string& out) {
  struct Open {
    const J* container;
    typename J::const_iterator next;
    bool first;
  };
  std::vector<Open> open;
  const J* pending = &value;
  for (;;) {
    if (pending != nullptr) {
      const J& j = *pending;
      pending = nullptr;
      if (j.is_array() || j.is_object()) {
        out.push_back(j.is_array() ? '[' : '{');
        open.push_back({&j, j.cbegin(), true});
      } else {
        AppendScalar(j, out);
      }
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out.push_back(top.container->is_array() ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    if (top.container->is_object()) {
      AppendQuoted(top.next.key(), out);
      out.push_back(':');
    }
    pending = &*top.next;
    ++top.next;
  }
}

void AppendQuoted(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";  // one replacement per invalid byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

template nlohmann::ordered_json BuildValue(std::string_view, Span, Numbers, std::optional<std::string>&);
template nlohmann::json BuildValue(std::string_view, Span, Numbers, std::optional<std::string>&);
template nlohmann::ordered_json CopyAsFloat64(const nlohmann::ordered_json&, std::optional<std::string>&);
template nlohmann::ordered_json CopyAsFloat64(const nlohmann::json&, std::optional<std::string>&);
template nlohmann::json CopyAsFloat64(const nlohmann::json&, std::optional<std::string>&);
template nlohmann::json CopyAsFloat64(const nlohmann::ordered_json&, std::optional<std::string>&);
template void AppendValue(const nlohmann::ordered_json&, std::string&);
template void AppendValue(const nlohmann::json&, std::string&);

}  // namespace agent::core::json::detail
