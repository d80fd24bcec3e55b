#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace agent::core::config {

// Member names are the keys of the metadata service's credential document, kept as sent.
struct SecurityData {
  std::string access;
  std::string secret;
  std::string securitytoken;
  std::string expires_at;
};

// The credential choice shared by the configuration, the metadata step and the HTTP client:
// which credentials sign requests (temporary ones from the metadata service, or the keys of
// conf.json), the count of consecutive rejected requests, and both credential sets.
//
// The choice and the count live in one atomic word, so every update of the pair is atomic with
// respect to the others and readers never take a lock. Each credential set is replaced as a
// whole under its own short lock, so a reader never sees a mix of old and new texts.
class CredentialState {
 public:
  static constexpr int kRetryCount = 3;

  // true: the temporary credentials from the metadata service are in force (the start state).
  bool UseApiAksk() const;
  // Consecutive rejected (401/403) requests while configured keys exist.
  int NowMethodCount() const;

  // Called after every signed send. `rejected` is a 401 or 403 answer; anything else (another
  // status or a transport error) passes false. Without configured keys the temporary
  // credentials are put in force; otherwise a non-rejection clears the count, and the third
  // rejection in a row switches to the other credential source and clears the count.
  void RecordSendOutcome(bool rejected);

  SecurityData Api() const;
  void SetApi(SecurityData data);
  SecurityData Conf() const;
  void SetConf(std::string access, std::string secret);

 private:
  static constexpr std::uint32_t kUseApiBit = 1;
  static std::uint32_t Pack(bool use_api, int count) {
    return (use_api ? kUseApiBit : 0u) | (static_cast<std::uint32_t>(count) << 1);
  }

  std::atomic<std::uint32_t> choice_{kUseApiBit};  // bit 0: use api; bits 1..: count

  mutable std::mutex api_mutex_;
  SecurityData api_;  // guarded by api_mutex_
  mutable std::mutex conf_mutex_;
  SecurityData conf_;  // guarded by conf_mutex_; token and expiry stay empty
};

}  // namespace agent::core::config
