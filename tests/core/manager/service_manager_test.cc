#include "core/manager/service_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace agent::core::manager {
namespace {

class RecordingService : public Service {
 public:
  RecordingService(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void Init() override { log_.push_back(name_ + ".Init"); }
  void Start() override { log_.push_back(name_ + ".Start"); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

std::size_t Position(const std::vector<std::string>& log, const std::string& entry) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == entry) return i;
  }
  ADD_FAILURE() << "missing " << entry;
  return log.size();
}

TEST(ServiceManager, PhasesRunInOrder) {
  std::vector<std::string> log;
  int built = 0;
  servicemanager manager(ManagerHooks{
      .init_config = [&] { log.push_back("config"); },
      .start_signal_task = [&] { log.push_back("signals"); },
      .start_heartbeat = [&] { log.push_back("heartbeat"); },
      .new_vyn_service =
          [&] {
            ++built;
            return std::make_unique<RecordingService>("vyn", log);
          },
      .new_assistant =
          [&] {
            ++built;
            return std::make_unique<RecordingService>("assistant", log);
          },
  });
  manager.Init();
  EXPECT_EQ(log, (std::vector<std::string>{"config", "signals"}));
  manager.RegisterService();
  manager.RegisterService();  // a second registration replaces the entries
  EXPECT_EQ(built, 4);
  ASSERT_EQ(manager.Services().size(), 2u);
  EXPECT_TRUE(manager.Services().contains("vynService"));
  EXPECT_TRUE(manager.Services().contains("assistant"));

  manager.InitService();
  manager.HeartBeat();
  manager.StartService();
  ASSERT_EQ(log.size(), 7u);
  const std::size_t heartbeat = Position(log, "heartbeat");
  for (const char* name : {"vyn", "assistant"}) {
    EXPECT_LT(Position(log, std::string(name) + ".Init"), heartbeat) << name;
    EXPECT_GT(Position(log, std::string(name) + ".Start"), heartbeat) << name;
  }
}

TEST(ServiceManager, MissingServicesAreSkipped) {
  std::vector<std::string> log;
  servicemanager manager(ManagerHooks{.init_config = [&] { log.push_back("config"); },
                                      .start_signal_task = nullptr,
                                      .start_heartbeat = [&] { log.push_back("heartbeat"); },
                                      .new_vyn_service = nullptr,
                                      .new_assistant = nullptr});
  manager.Init();
  manager.RegisterService();
  manager.InitService();
  manager.HeartBeat();
  manager.StartService();
  EXPECT_TRUE(manager.Services().empty());
  EXPECT_EQ(log, (std::vector<std::string>{"config", "heartbeat"}));
}

}  // namespace
}  // namespace agent::core::manager
