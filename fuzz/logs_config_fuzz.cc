// logs_config.xml and the logging configuration texts inside it. Each input is read as the whole
// file and as one logging text; the texts the file yields are read as well.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logs/logger_schema.h"
#include "core/logs/logs_config.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace logs = agent::core::logs;
  const auto text = agent::fuzz::Text(data, size);
  (void)logs::ParseLoggerSpec(text);
  (void)logs::findLogfileName(text, "/opt/agent/bin");
  if (auto file = logs::ParseLogsConfig(text)) {
    for (const std::string* part : {&file->CommonConfig, &file->VynConfig, &file->AssistantConfig}) {
      (void)logs::ParseLoggerSpec(logs::findLogfileName(*part, "/opt/agent/bin"));
    }
  }
  return 0;
}
