#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/manager/service.h"

namespace agent::core::manager {

// What the manager drives but does not own: the wiring binds these to the configuration store,
// the signal task, the heartbeat tasks and the two services.
struct ManagerHooks {
  std::function<void()> init_config;         // returns once conf.json has been loaded
  std::function<void()> start_signal_task;   // starts the signal-handling task
  std::function<void()> start_heartbeat;     // starts the three heartbeat tasks, returns at once
  std::function<std::unique_ptr<Service>()> new_vyn_service;
  std::function<std::unique_ptr<Service>()> new_assistant;
};

// Holds the services under their names and drives them through Init and Start, with the
// heartbeat started between the two phases. Only the main task calls it, so serviceMap needs
// no lock.
// Name kept as the design documents have it (all lower case), as is serviceMap below.
class servicemanager {
 public:
  explicit servicemanager(ManagerHooks hooks) : hooks_(std::move(hooks)) {}

  void Init();
  void RegisterService();
  void InitService();
  void HeartBeat();
  void StartService();

  const std::map<std::string, std::unique_ptr<Service>>& Services() const { return serviceMap; }

 private:
  ManagerHooks hooks_;
  // The walk order of InitService and StartService carries no meaning: neither service may rely
  // on the other's phase having run first.
  std::map<std::string, std::unique_ptr<Service>> serviceMap;
};

inline constexpr const char* kVynServiceName = "vynService";
inline constexpr const char* kAssistantName = "assistant";

}  // namespace agent::core::manager
