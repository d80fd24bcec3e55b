#include "core/json/json.h"

#include <gtest/gtest.h>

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
      {"line\nret\rtab\tbs\bff\f", R"("line\nret\rtab\tbs\bff\f")"},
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

TEST(JsonRead, KeysIgnoreCaseExactMatchWins) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"instanceid":"lower"})", "lower"},
      {R"({"INSTANCEID":"upper"})", "upper"},
      {R"({"InstanceId":"exact","instanceid":"lower"})", "exact"},
      {R"({"instanceid":"lower","InstanceId":"exact"})", "exact"},
      {R"({"instanceId":"a","INSTANCEID":"b"})", "b"},
      {R"({"instance_id":"no"})", ""},
  };
  for (const auto& c : cases) {
    auto r = Decode<sample::Keys>(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->InstanceId, c.want) << c.text;
  }
}

TEST(JsonRead, DecodeFirstReadsOnlyTheFirstValue) {
  auto r = DecodeFirst<sample::Inner>("{\"name\":\"first\"}\n{\"name\":\"second\"} trailing garbage [");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "first");
  EXPECT_FALSE(DecodeFirst<sample::Inner>(""));
  EXPECT_FALSE(DecodeFirst<sample::Inner>("  \n"));
  EXPECT_FALSE(DecodeFirst<sample::Inner>("{\"name\":"));
  auto broken = DecodeFirst<sample::Inner>("{\"name\":\"SECRET\x01\"}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find("SECRET"), std::string::npos) << broken.error();
  auto null_only = DecodeFirst<sample::Inner>("null");
  ASSERT_TRUE(null_only);
  EXPECT_EQ(null_only->count, 0);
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
