// The agent's side of the differential test (differential.py): reads the same cases as the Go
// program in go/ and prints the same kind of line for each, with our reader and writer.
//
//   ok <values> | type <values> | syntax <error>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "assistant/task/records.h"
#include "core/circuitbreaker/trip_records.h"
#include "core/config/general_config.h"
#include "core/heartbeat/records.h"
#include "core/json/json.h"
#include "vyn/model/event.h"
#include "vyn/model/metric.h"

namespace probe {

struct Inner {
  std::string name;
  std::int64_t n = 0;
};
inline constexpr auto JsonFields(std::type_identity<Inner>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("name", &Inner::name), json::Field("n", &Inner::n)};
}

// Every kind of field the reading rules treat apart, as the Go program's Probe.
struct Probe {
  std::string name;
  std::string kind;
  std::string sk;
  std::string dash;
  std::int32_t value = 0;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  std::uint8_t small = 0;
  double f = 0;
  float f32 = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  nlohmann::json raw;  // keys sorted, as Go writes a map
};
inline constexpr auto JsonFields(std::type_identity<Probe>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("name", &Probe::name),   json::Field("kind", &Probe::kind),
                    json::Field("sk", &Probe::sk),       json::Field("a-b", &Probe::dash),
                    json::Field("value", &Probe::value), json::Field("count", &Probe::count),
                    json::Field("size", &Probe::size),   json::Field("small", &Probe::small),
                    json::Field("f", &Probe::f),         json::Field("f32", &Probe::f32),
                    json::Field("flag", &Probe::flag),   json::Field("list", &Probe::list),
                    json::Field("map", &Probe::map),     json::Field("inner", &Probe::inner, json::kOmitEmpty),
                    json::Field("items", &Probe::items), json::Field("raw", &Probe::raw)};
}

}  // namespace probe

namespace {

namespace json = agent::core::json;

template <typename T>
std::string Read(std::string_view doc, json::ScanMode mode) {
  if (auto scanned = json::ScanText(doc, mode); !scanned) return "syntax " + scanned.error();
  T value{};
  auto read = json::detail::DecodeSpan(doc, mode, value);
  return (read ? "ok " : "type ") + json::Encode(value);
}

std::string ReadCase(const std::string& mode, std::string_view doc) {
  using json::ScanMode;
  if (mode == "value") return Read<nlohmann::json>(doc, ScanMode::kWhole);
  if (mode == "first") return Read<nlohmann::json>(doc, ScanMode::kFirst);
  if (mode == "general") return Read<agent::core::config::GeneralConfig>(doc, ScanMode::kFirst);
  if (mode == "hb") return Read<agent::core::heartbeat::HBResponse>(doc, ScanMode::kWhole);
  if (mode == "pull") return Read<agent::assistant::task::PullTaskRespBody>(doc, ScanMode::kWhole);
  if (mode == "events") return Read<agent::vyn::model::VynEventDataArr>(doc, ScanMode::kWhole);
  if (mode == "input") return Read<agent::vyn::model::InputMetric>(doc, ScanMode::kWhole);
  if (mode == "metrics") return Read<agent::vyn::model::VynMetricDataArr>(doc, ScanMode::kWhole);
  if (mode == "trip") return Read<agent::core::circuitbreaker::Record>(doc, ScanMode::kWhole);
  if (mode == "probe") return Read<probe::Probe>(doc, ScanMode::kWhole);
  return "unknown mode " + mode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: differential_reader CASES\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  std::string out;
  while (at < data.size()) {
    const std::size_t line = data.find('\n', at);
    std::istringstream header(data.substr(at, line - at));
    std::string mode;
    std::size_t length = 0;
    if (line == std::string::npos || !(header >> mode >> length) || line + 1 + length + 1 > data.size()) {
      std::cerr << "malformed case\n";
      return 2;
    }
    out += ReadCase(mode, std::string_view(data).substr(line + 1, length));
    out += '\n';
    at = line + 1 + length + 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
