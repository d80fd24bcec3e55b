#pragma once

namespace agent::core::manager {

// A service of the agent: prepared by Init, then started by Start, which starts the
// service's own tasks and returns at once. Services are never stopped through this interface.
class Service {
 public:
  virtual ~Service() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
};

}  // namespace agent::core::manager
