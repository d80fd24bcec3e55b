#include "core/manager/service_manager.h"

namespace agent::core::manager {

void servicemanager::Init() {
  if (hooks_.init_config) hooks_.init_config();
  if (hooks_.start_signal_task) hooks_.start_signal_task();
}

void servicemanager::RegisterService() {
  if (hooks_.new_vyn_service) serviceMap[kVynServiceName] = hooks_.new_vyn_service();
  if (hooks_.new_assistant) serviceMap[kAssistantName] = hooks_.new_assistant();
}

void servicemanager::InitService() {
  for (auto& [name, service] : serviceMap) {
    if (service) service->Init();
  }
}

void servicemanager::HeartBeat() {
  if (hooks_.start_heartbeat) hooks_.start_heartbeat();
}

void servicemanager::StartService() {
  for (auto& [name, service] : serviceMap) {
    if (service) service->Start();
  }
}

}  // namespace agent::core::manager
