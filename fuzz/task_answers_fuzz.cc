// The assistant endpoint's answers to a pull (the tasks to run) and to a reply (which reported
// executions it took). Each input is read as both; the cron expression and time-out of every
// pulled task go where the task store would take them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "assistant/cron/schedule.h"
#include "assistant/task/records.h"
#include "core/json/json.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::InstallFormattingLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = agent::core::json;
  namespace task = agent::assistant::task;
  const auto text = agent::fuzz::Text(data, size);
  if (auto pulled = json::Decode<task::PullTaskRespBody>(text)) {
    for (const auto& record : pulled->Tasks) {
      if (!record.Cron.empty()) (void)agent::assistant::cron::Parse(record.Cron);
      (void)json::Encode(record);
    }
  }
  if (auto answer = json::Decode<task::ReplyTaskRespBody>(text)) (void)json::Encode(*answer);
  agent::fuzz::ExpectDocumentRereadSame(text);
  agent::fuzz::ExpectRecordRereadSame<task::PullTaskRespBody>(text);
  agent::fuzz::ExpectRecordRereadSame<task::ReplyTaskRespBody>(text);
  return 0;
}
