#include "core/config/credentials.h"

#include <utility>

namespace agent::core::config {

bool CredentialState::UseApiAksk() const { return (choice_.load() & kUseApiBit) != 0; }

int CredentialState::NowMethodCount() const { return static_cast<int>(choice_.load() >> 1); }

void CredentialState::RecordSendOutcome(bool rejected) {
  const bool have_conf_keys = !Conf().access.empty();
  std::uint32_t old = choice_.load();
  std::uint32_t next;
  do {
    bool use_api = (old & kUseApiBit) != 0;
    int count = static_cast<int>(old >> 1);
    if (!have_conf_keys) {
      use_api = true;
    } else if (!rejected) {
      count = 0;
    } else if (++count >= kRetryCount) {
      use_api = !use_api;
      count = 0;
    }
    next = Pack(use_api, count);
  } while (!choice_.compare_exchange_weak(old, next));
}

SecurityData CredentialState::Api() const {
  std::lock_guard lock(api_mutex_);
  return api_;
}

void CredentialState::SetApi(SecurityData data) {
  std::lock_guard lock(api_mutex_);
  api_ = std::move(data);
}

SecurityData CredentialState::Conf() const {
  std::lock_guard lock(conf_mutex_);
  return conf_;
}

void CredentialState::SetConf(std::string access, std::string secret) {
  std::lock_guard lock(conf_mutex_);
  conf_.access = std::move(access);
  conf_.secret = std::move(secret);
}

}  // namespace agent::core::config
