#include "assistant/utils/request_utils.h"

namespace agent::assistant::utils {

std::optional<std::string> Link::BuildURL(std::string_view path) const {
  const auto assistant = assistant_config.GetConfig();
  if (assistant->Endpoint.empty()) return std::nullopt;
  const auto general = general_config.GetConfig();
  std::string url = assistant->Endpoint;
  url += "/V1.0/";
  url += general->ProjectId;
  url += path;
  return url;
}

}  // namespace agent::assistant::utils
