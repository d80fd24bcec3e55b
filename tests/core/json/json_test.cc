#include "core/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sample {

struct Inner {
  std::string name;
  int count = 0;
};
inline constexpr auto JsonFields(std::type_identity<Inner>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("name", &Inner::name), json::Field("count", &Inner::count)};
}

struct Outer {
  std::string text;
  bool flag = false;
  std::int64_t big = 0;
  std::uint64_t ubig = 0;
  std::uint8_t small = 0;
  double real = 0;
  float single = 0;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, std::string> dims;
  std::optional<int> maybe;
  nlohmann::json raw;
  std::vector<int> nulled;
  std::string omitted;
};
inline constexpr auto JsonFields(std::type_identity<Outer>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("text", &Outer::text),
                    json::Field("flag", &Outer::flag),
                    json::Field("big", &Outer::big),
                    json::Field("ubig", &Outer::ubig),
                    json::Field("small", &Outer::small),
                    json::Field("real", &Outer::real),
                    json::Field("single", &Outer::single),
                    json::Field("inner", &Outer::inner),
                    json::Field("list", &Outer::list),
                    json::Field("dims", &Outer::dims, json::kOmitEmpty),
                    json::Field("maybe", &Outer::maybe),
                    json::Field("raw", &Outer::raw),
                    json::Field("nulled", &Outer::nulled, json::kNullWhenEmpty),
                    json::Field("omitted", &Outer::omitted, json::kOmitEmpty)};
}

struct Keys {
  std::string InstanceId;
  std::string instanceid_exact;
};
inline constexpr auto JsonFields(std::type_identity<Keys>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("InstanceId", &Keys::InstanceId),
                    json::Field("Other", &Keys::instanceid_exact)};
}

// A record with its own shape: written as a bare string.
struct Level {
  std::string value;
};
inline agent::core::json::Json ToJsonValue(const Level& l) { return l.value; }
inline std::expected<void, std::string> FromJsonValue(const agent::core::json::Json& j, Level& l) {
  if (!j.is_string()) return std::unexpected(std::string("level must be a string"));
  l.value = j.get<std::string>();
  return {};
}
struct WithLevel {
  Level level;
  std::vector<Level> levels;
};
inline constexpr auto JsonFields(std::type_identity<WithLevel>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("level", &WithLevel::level), json::Field("levels", &WithLevel::levels)};
}

// Every kind of number field, each preset to 7 so that what a document leaves alone shows.
struct Numbers {
  std::int64_t i = 7;
  std::uint64_t u = 7;
  std::int32_t small = 7;
  double f = 7;
  float f32 = 7;
};
inline constexpr auto JsonFields(std::type_identity<Numbers>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("i", &Numbers::i), json::Field("u", &Numbers::u), json::Field("small", &Numbers::small),
                    json::Field("f", &Numbers::f), json::Field("f32", &Numbers::f32)};
}

// The containers Go treats apart when a key is repeated or null.
struct Holder {
  std::vector<Inner> list;
  std::map<std::string, std::string> map;
  std::optional<Inner> pointer;
  Inner record;
  std::string text;
};
inline constexpr auto JsonFields(std::type_identity<Holder>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("list", &Holder::list), json::Field("map", &Holder::map),
                    json::Field("pointer", &Holder::pointer), json::Field("record", &Holder::record),
                    json::Field("text", &Holder::text)};
}

}  // namespace sample

namespace agent::core::json {
namespace {

TEST(JsonWrite, StringsEscapeLikeGo) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nret\rtab\tbs\bff\f", R"("line\nret\rtab\tbs\u0008ff\u000c")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe4\xb8", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << c.in;
  }
}

TEST(JsonWrite, NumbersLikeGo) {
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {-2e-10, "-2e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << c.out;
  }
  EXPECT_EQ(Encode(0.1f), "0.1");
  EXPECT_EQ(Encode(3.4e38f), "3.4e+38");
  EXPECT_EQ(Encode(1e-7f), "1e-7");
  EXPECT_EQ(Encode(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(Encode(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(Encode(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Encode(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(JsonWrite, RecordsInDeclaredOrderWithOptions) {
  sample::Outer o;
  EXPECT_EQ(Encode(o),
            R"({"text":"","flag":false,"big":0,"ubig":0,"small":0,"real":0,"single":0,)"
            R"("inner":{"name":"","count":0},"list":[],"maybe":null,"raw":null,"nulled":null})");
  o.text = "a<b";
  o.flag = true;
  o.big = -5;
  o.real = 2.5;
  o.list = {{"x", 1}};
  o.dims = {{"z", "1"}, {"a", "2"}};
  o.maybe = 7;
  o.raw = nlohmann::json::parse(R"({"b":1,"a":[true,null]})");
  o.nulled = {1, 2};
  o.omitted = "here";
  EXPECT_EQ(Encode(o),
            R"({"text":"a\u003cb","flag":true,"big":-5,"ubig":0,"small":0,"real":2.5,"single":0,)"
            R"("inner":{"name":"","count":0},"list":[{"name":"x","count":1}],"dims":{"a":"2","z":"1"},)"
            R"("maybe":7,"raw":{"a":[true,null],"b":1},"nulled":[1,2],"omitted":"here"})");
}

TEST(JsonRead, RoundTripsEveryMemberType) {
  sample::Outer o;
  o.text = "t\xc3\xa9";
  o.flag = true;
  o.big = -9000000000;
  o.ubig = 18446744073709551615u;
  o.small = 255;
  o.real = 0.30000000000000004;
  o.single = 0.25f;
  o.inner = {"n", 3};
  o.list = {{"x", 1}, {"y", 2}};
  o.dims = {{"k", "v"}};
  o.maybe = 0;
  o.raw = nlohmann::json::parse(R"({"deep":{"x":[1,2.5,"s"]}})");
  o.nulled = {4};
  auto back = Decode<sample::Outer>(Encode(o));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(Encode(*back), Encode(o));
  EXPECT_EQ(back->maybe, std::optional<int>(0));
  EXPECT_EQ(back->raw, o.raw);
}

TEST(JsonRead, Rules) {
  const struct {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"unknown keys ignored", R"({"nope":[1,{"a":2}],"text":"x"})", true},
      {"null record gives zero values", "null", true},
      {"null fields leave zero", R"({"text":null,"big":null,"inner":null,"list":null,"maybe":null})", true},
      {"integral number into double", R"({"real":5})", true},
      {"string where number due", R"({"big":"8000"})", false},
      {"number where string due", R"({"text":5})", false},
      {"fraction into integer", R"({"big":1.5})", false},
      {"integral float form into integer", R"({"big":1.0})", false},
      {"exponent into integer", R"({"big":1e3})", false},
      {"negative into unsigned", R"({"ubig":-1})", false},
      {"too big for uint8", R"({"small":256})", false},
      {"too big for int64", R"({"big":9223372036854775808})", false},
      {"number into bool", R"({"flag":1})", false},
      {"array where record due", R"({"inner":[]})", false},
      {"string where record due", "\"x\"", false},
      {"object where list due", R"({"list":{}})", false},
      {"wrong type inside list", R"({"list":[{"count":"1"}]})", false},
      {"wrong type inside map", R"({"dims":{"a":1}})", false},
      {"trailing content", R"({"text":"x"} {"text":"y"})", false},
      {"empty text", "", false},
      {"broken", R"({"text":)", false},
  };
  for (const auto& c : cases) {
    auto r = Decode<sample::Outer>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());
  }
  auto null_fields = Decode<sample::Outer>(R"({"text":null,"real":5,"maybe":null})");
  ASSERT_TRUE(null_fields);
  EXPECT_EQ(null_fields->text, "");
  EXPECT_EQ(null_fields->real, 5.0);
  EXPECT_FALSE(null_fields->maybe.has_value());

  auto err = Decode<sample::Outer>(R"({"inner":{"count":"1"}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "json: cannot unmarshal string into field inner.count of type int32");
}

TEST(JsonRead, KeysApplyInDocumentOrderWithGoCaseFolding) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"instanceid":"lower"})", "lower"},
      {R"({"INSTANCEID":"upper"})", "upper"},
      {R"({"InstanceId":"exact","instanceid":"lower"})", "lower"},
      {R"({"instanceid":"lower","InstanceId":"exact"})", "exact"},
      {R"({"instanceId":"a","INSTANCEID":"b"})", "b"},
      {R"({"InstanceId":"x","InstanceId":null})", "x"},
      {R"({"InstanceId":null,"INSTANCEID":"y"})", "y"},
      // U+017F (long s) folds to s and U+212A (Kelvin sign) to k, as in Go; nothing else does.
      {"{\"in\xc5\xbftanceid\":\"long s\"}", "long s"},
      {"{\"in\xc5\xbf\":\"too short\"}", ""},
      {"{\"\\u0130nstanceid\":\"dotted I\"}", ""},
      {R"({"instance_id":"no"})", ""},
  };
  for (const auto& c : cases) {
    auto r = Decode<sample::Keys>(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->InstanceId, c.want) << c.text;
  }
  EXPECT_TRUE(detail::KeyMatchesField("\xe2\x84\xaaind", "kind"));
  EXPECT_TRUE(detail::KeyMatchesField("\xe2\x84\xaaIND", "Kind"));
  EXPECT_FALSE(detail::KeyMatchesField("\xe2\x84\xaaind", "mind"));
  EXPECT_FALSE(detail::KeyMatchesField("a_b", "a-b"));
  EXPECT_TRUE(detail::KeyMatchesField("A_B", "a_b"));
}

TEST(JsonRead, DecodeFirstReadsOnlyTheFirstValue) {
  auto r = DecodeFirst<sample::Inner>("{\"name\":\"first\"}\n{\"name\":\"second\"} trailing garbage [");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "first");
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{\"name\":", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
  };
  for (const auto& c : refused) {
    auto rec = DecodeFirst<sample::Inner>(c.text);
    ASSERT_FALSE(rec) << c.text;
    EXPECT_EQ(rec.error(), c.error) << c.text;
  }
  auto broken = DecodeFirst<sample::Inner>("{\"name\":\"SECRET\x01\"}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find("SECRET"), std::string::npos) << broken.error();
  auto null_only = DecodeFirst<sample::Inner>("null");
  ASSERT_TRUE(null_only);
  EXPECT_EQ(null_only->count, 0);
  // A byte-order mark before a configuration file is accepted; before any other document not.
  auto bom = DecodeFirst<sample::Inner>("\xef\xbb\xbf {\"count\":3}");
  ASSERT_TRUE(bom) << bom.error();
  EXPECT_EQ(bom->count, 3);
  auto whole = Decode<sample::Inner>("\xef\xbb\xbf{\"count\":3}");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "invalid character '\xc3\xaf' looking for beginning of value");
  // The first value ends where it ends, whatever follows.
  EXPECT_EQ(*DecodeFirst<int>("123abc"), 123);
  EXPECT_EQ(*DecodeFirst<bool>("truex"), true);
}

TEST(JsonSyntax, RefusedWithGoErrorTexts) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"open", "unexpected end of JSON input"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"{\"a\"x", "invalid character 'x' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"01", "invalid character '1' after top-level value"},
      {"1 x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\"", "unexpected end of JSON input"},
      {std::string(10001, '[') + std::string(10001, ']'), "invalid character '[' exceeded max depth"},
      {[] {
         std::string s = "[";
         for (int i = 0; i < 10000; ++i) s += "{\"a\":";
         return s;
       }(),
       "invalid character '{' exceeded max depth"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 40);
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed) << shown;
    EXPECT_EQ(parsed.error(), c.error) << shown;
    auto decoded = Decode<Json>(c.text);
    ASSERT_FALSE(decoded) << shown;
    EXPECT_EQ(decoded.error(), c.error) << shown;
    EXPECT_FALSE(Scan(c.text)) << shown;
  }
}

TEST(JsonSyntax, NestingUpToTheLimitIsReadWithoutRecursion) {
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto parsed = Parse(deepest);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(Dump(*parsed), deepest);
  auto raw = Decode<nlohmann::json>(deepest);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(Dump(*raw), deepest);
  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth, '}');
  ASSERT_TRUE(Parse(objects));
  // Deep values under keys a record does not know are skipped.
  auto record = Decode<sample::Inner>(R"({"skip":)" + std::string(kMaxDepth - 1, '[') +
                                      std::string(kMaxDepth - 1, ']') + R"(,"name":"after"})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->name, "after");
}

TEST(JsonWrite, ValuesFarDeeperThanAnyStackWrittenAndCopiedWithoutRecursion) {
  // Built in code, where no reading limit applies: 200,000 levels would need tens of megabytes
  // of stack for a recursive walk.
  constexpr std::size_t kLevels = 200000;
  Json value = nullptr;
  for (std::size_t i = 0; i < kLevels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  const std::string text = Dump(value);
  EXPECT_EQ(text, std::string(kLevels, '[') + "null" + std::string(kLevels, ']'));
  nlohmann::json copy;
  ASSERT_TRUE(FromJson(value, copy));
  EXPECT_EQ(Dump(copy), text);
  Json back = ToJson(copy);
  EXPECT_EQ(Encode(back), text);
}

TEST(JsonRead, StringsAsGoReadsThem) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", R"("abc")", "abc"},
      {"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"latin-1 byte", "\"caf\xe9\"", "caf\xef\xbf\xbd"},
      {"one U+FFFD per invalid byte", "\"\xff\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid multibyte kept", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbd\x7f\"",
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbd\x7f"},
      {"lone high surrogate", R"("\ud800")", "\xef\xbf\xbd"},
      {"lone low surrogate", R"("\udc00")", "\xef\xbf\xbd"},
      {"reversed pair", R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"high then plain escape", R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {"high then text", R"("\ud800x")", "\xef\xbf\xbdx"},
      {"pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"lone then pair", R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"escaped U+2028", R"("\u2028")", "\xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    auto typed = Decode<std::string>(c.text);
    ASSERT_TRUE(typed) << c.name << ": " << typed.error();
    EXPECT_EQ(*typed, c.want) << c.name;
    auto parsed = Parse("[" + c.text + "]");
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ((*parsed)[0].get<std::string>(), c.want) << c.name;
  }
  // Keys too, so a key with a Latin-1 byte still reaches its field once folded... and one that
  // only differs by it does not.
  auto keyed = Parse("{\"k\xe9y\":1}");
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->contains("k\xef\xbf\xbdy"));
}

TEST(JsonRead, NumbersKeepTheirFormUntilAFieldTakesThem) {
  const auto read = [](const std::string& text) {
    sample::Numbers n;
    auto r = DecodeInto(text, n);
    return std::pair{r.has_value(), n};
  };
  const struct {
    const char* text;
    bool ok;
    std::string encoded;  // the record afterwards: what was read, beside what was refused
  } cases[] = {
      {R"({"i":-0,"f":-0})", true, R"({"i":0,"u":7,"small":7,"f":-0,"f32":7})"},
      {R"({"f":-0.0,"f32":-0e5})", true, R"({"i":7,"u":7,"small":7,"f":-0,"f32":-0})"},
      {R"({"i":1.0})", false, R"({"i":7,"u":7,"small":7,"f":7,"f32":7})"},
      {R"({"i":1e2})", false, R"({"i":7,"u":7,"small":7,"f":7,"f32":7})"},
      {R"({"i":-0.0})", false, R"({"i":7,"u":7,"small":7,"f":7,"f32":7})"},
      {R"({"u":-0})", false, R"({"i":7,"u":7,"small":7,"f":7,"f32":7})"},
      {R"({"u":18446744073709551615,"i":-9223372036854775808})", true,
       R"({"i":-9223372036854775808,"u":18446744073709551615,"small":7,"f":7,"f32":7})"},
      {R"({"small":2147483648,"f":1})", false, R"({"i":7,"u":7,"small":7,"f":1,"f32":7})"},
      {R"({"f":1e400})", false, R"({"i":7,"u":7,"small":7,"f":7,"f32":7})"},
      {R"({"f":1e-400,"f32":-1e-50})", true, R"({"i":7,"u":7,"small":7,"f":0,"f32":-0})"},
      {R"({"f32":3.5e38})", false, R"({"i":7,"u":7,"small":7,"f":7,"f32":7})"},
      {R"({"f32":77425967104,"f":123456789012345678901})", true,
       R"({"i":7,"u":7,"small":7,"f":123456789012345680000,"f32":77425970000})"},
      {R"({"f":"1"})", false, R"({"i":7,"u":7,"small":7,"f":7,"f32":7})"},
  };
  for (const auto& c : cases) {
    const auto [ok, n] = read(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(Encode(n), c.encoded) << c.text;
  }
  EXPECT_EQ(Decode<std::int32_t>("2147483648").error(),
            "json: cannot unmarshal number 2147483648 into value of type int32");
  EXPECT_EQ(Decode<double>("true").error(), "json: cannot unmarshal bool into value of type float64");
}

TEST(JsonRead, WrongTypesAreReportedAndReadingGoesOn) {
  // Go reads the whole document and reports its first error; the value holds everything that
  // fitted, before and after the error.
  sample::Outer o;
  auto r = DecodeInto(R"({"text":"a","big":"8","flag":true,"list":[{"name":"x","count":"1"},{"name":"y"}],)"
                      R"("real":1.5,"dims":{"a":1,"b":"2"},"maybe":"x"})",
                      o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "json: cannot unmarshal string into field big of type int64");
  EXPECT_EQ(o.text, "a");
  EXPECT_TRUE(o.flag);
  ASSERT_EQ(o.list.size(), 2u);
  EXPECT_EQ(o.list[0].name, "x");
  EXPECT_EQ(o.list[1].name, "y");
  EXPECT_EQ(o.real, 1.5);
  EXPECT_EQ(o.dims, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}}));
  EXPECT_EQ(o.maybe, std::optional<int>(0));
  // The first error, wherever it lies.
  EXPECT_EQ(Decode<sample::Outer>(R"({"list":[{"count":"1"}],"big":"8"})").error(),
            "json: cannot unmarshal string into field list[].count of type int32");
  EXPECT_EQ(Decode<sample::Outer>(R"({"dims":{"k":[]}})").error(),
            "json: cannot unmarshal array into field dims.k of type string");
}

TEST(JsonRead, RepeatedKeysAndNullFollowGoContainers) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      // A list given again is read into the elements already there; a shorter one cuts it.
      {R"({"list":[{"name":"a","count":1},{"name":"b"}],"list":[{"name":"c"}]})",
       R"({"list":[{"name":"c","count":1}],"map":{},"pointer":null,"record":{"name":"","count":0},"text":""})"},
      {R"({"list":[{"name":"a"}],"list":null})",
       R"({"list":[],"map":{},"pointer":null,"record":{"name":"","count":0},"text":""})"},
      // A map given again keeps its keys and takes the new ones.
      {R"({"map":{"a":"1","b":"2"},"map":{"b":"3"}})",
       R"({"list":[],"map":{"a":"1","b":"3"},"pointer":null,"record":{"name":"","count":0},"text":""})"},
      {R"({"map":{"a":"1"},"MAP":null})",
       R"({"list":[],"map":{},"pointer":null,"record":{"name":"","count":0},"text":""})"},
      // An optional is read into in place, and null resets it.
      {R"({"pointer":{"name":"p"},"pointer":{"count":2}})",
       R"({"list":[],"map":{},"pointer":{"name":"p","count":2},"record":{"name":"","count":0},"text":""})"},
      {R"({"pointer":{"name":"p"},"pointer":null})",
       R"({"list":[],"map":{},"pointer":null,"record":{"name":"","count":0},"text":""})"},
      // Records and strings stay as they are under null.
      {R"({"record":{"name":"r"},"record":null,"text":"t","Text":null})",
       R"({"list":[],"map":{},"pointer":null,"record":{"name":"r","count":0},"text":"t"})"},
  };
  for (const auto& c : cases) {
    auto r = Decode<sample::Holder>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(Encode(*r), c.encoded) << c.text;
  }
}

TEST(JsonRead, TypedValuesMayTakeASmallMultipleOfTheDocument) {
  // Every "{}" would be a full record; past 16 times the document (and 1 MiB) it is refused.
  std::string spam = "[";
  for (int i = 0; i < 200000; ++i) spam += "{},";
  spam += "{}]";
  auto refused = Decode<std::vector<sample::Outer>>(spam);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "json: the values of the document would take more than " +
                                 std::to_string(16 * spam.size() + (1 << 20)) + " bytes");
  std::vector<sample::Outer> partial;
  EXPECT_FALSE(DecodeInto(spam, partial));
  EXPECT_LE(partial.capacity() * sizeof(sample::Outer), 16 * spam.size() + (1 << 20));
  // The same shape with small records, and a few large ones, are read.
  EXPECT_TRUE(Decode<std::vector<sample::Inner>>("[" + std::string("{},") + "{}]"));
  std::string numbers = "[";
  for (int i = 0; i < 200000; ++i) numbers += "1,";
  numbers += "1]";
  auto read = Decode<std::vector<std::int64_t>>(numbers);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 200001u);
}

TEST(JsonRead, TextValueFindsMembersInPlace) {
  auto doc = Scan(R"( {"a":{"b":[1,2]},"a":{"c":"x\u0041"},"n":null} )");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->kind(), Kind::kObject);
  const auto a = doc->Find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text(), R"({"c":"x\u0041"})");  // the last of a repeated key
  std::string c;
  ASSERT_TRUE(a->Find("c")->Read(c));
  EXPECT_EQ(c, "xA");
  EXPECT_FALSE(a->Find("b"));
  EXPECT_FALSE(a->Find("C"));  // exact keys only
  EXPECT_EQ(doc->Find("n")->kind(), Kind::kNull);
  EXPECT_FALSE(doc->Find("a")->Find("c")->Find("x"));
  EXPECT_EQ(Scan("[1").error(), "unexpected end of JSON input");
}

TEST(JsonParse, ObjectsKeepFirstPlaceAndLastValue) {
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  many += "\"end\":-0}";
  auto parsed = Parse(many);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 41u);
  EXPECT_EQ(parsed->begin().key(), "k0");
  EXPECT_EQ((*parsed)["k0"], 80);
  EXPECT_EQ((*parsed)["k39"], 79);
  EXPECT_TRUE((*parsed)["end"].is_number_float());
  EXPECT_TRUE(std::signbit((*parsed)["end"].get<double>()));
  EXPECT_EQ(Dump(*Parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  EXPECT_EQ(Dump(*Parse("[12345678901234567890,-1,1.5e300,1e400]")), "[12345678901234567890,-1,1.5e+300,null]");
  EXPECT_EQ(Dump(*Decode<Json>("[12345678901234567890,1.0]")), "[12345678901234567000,1]");
  EXPECT_EQ(Decode<Json>("[1e400]").error(), "json: cannot unmarshal number 1e400 into value of type float64");
}

TEST(JsonCustom, ValueLevelHelpersCompose) {
  sample::WithLevel w{{"info"}, {{"a"}, {"b"}}};
  EXPECT_EQ(Encode(w), R"({"level":"info","levels":["a","b"]})");
  auto back = Decode<sample::WithLevel>(R"({"LEVEL":"warn","levels":["x"]})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->level.value, "warn");
  ASSERT_EQ(back->levels.size(), 1u);
  EXPECT_FALSE(Decode<sample::WithLevel>(R"({"level":3})"));

  Json j = ToJson(sample::Inner{"n", 2});
  EXPECT_EQ(Dump(j), R"({"name":"n","count":2})");
  sample::Inner in;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"count":9})"), in));
  EXPECT_EQ(in.count, 9);
  EXPECT_EQ(Dump(nlohmann::json::parse(R"({"b":"<","a":1e-7})")), R"({"a":1e-7,"b":"\u003c"})");
}

}  // namespace
}  // namespace agent::core::json
