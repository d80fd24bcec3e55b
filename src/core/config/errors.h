#pragma once

namespace agent::core::config {

// The shared error values of the configuration readers. Callers compare the pointers they get
// against these objects (identity), never the texts.
struct ConfigError {
  const char* message;
};

inline constexpr ConfigError NoConfigFileFound{"no config file found, please check if missing"};
inline constexpr ConfigError ConfigFileValidationError{
    "config file validation failed, please re-check the content on it"};
inline constexpr ConfigError AkskStrInvalid{"aksk data is invalid"};

}  // namespace agent::core::config
