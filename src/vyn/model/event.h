#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/json.h"

namespace agent::vyn::model {

// Type and member names of the records below kept as the design documents have them; the keys written
// and read are in the JsonFields below.
struct VynEventDetail {
  std::string Content{};
  std::string GroupID{};
  std::string ResourceID{};
  std::string ResourceName{};
  std::string EventState{};
  std::string EventLevel{};
  std::string EventUser{};
  std::string EventType{};

  bool operator==(const VynEventDetail&) const = default;
};

// One event as an event plugin prints it; forwarded re-encoded, so keys the record lacks are gone.
struct VynEventData {
  std::string EventName{};
  std::string EventSource{};
  // As the plugin gives it, handed on unchanged.
  int64_t Time = 0;
  VynEventDetail Detail{};

  bool operator==(const VynEventData&) const = default;
};

using VynEventDataArr = std::vector<VynEventData>;

inline constexpr auto JsonFields(std::type_identity<VynEventDetail>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("content", &VynEventDetail::Content, json::kOmitEmpty),
                    json::Field("group_id", &VynEventDetail::GroupID, json::kOmitEmpty),
                    json::Field("resource_id", &VynEventDetail::ResourceID, json::kOmitEmpty),
                    json::Field("resource_name", &VynEventDetail::ResourceName),
                    json::Field("event_state", &VynEventDetail::EventState),
                    json::Field("event_level", &VynEventDetail::EventLevel),
                    json::Field("event_user", &VynEventDetail::EventUser),
                    json::Field("event_type", &VynEventDetail::EventType, json::kOmitEmpty)};
}

inline constexpr auto JsonFields(std::type_identity<VynEventData>) {
  namespace json = agent::core::json;
  return std::tuple{json::Field("event_name", &VynEventData::EventName),
                    json::Field("event_source", &VynEventData::EventSource, json::kOmitEmpty),
                    json::Field("time", &VynEventData::Time),
                    json::Field("detail", &VynEventData::Detail)};
}

}  // namespace agent::vyn::model
