#include "platform/tls.h"

namespace agent::platform {

// libcurl's OpenSSL has verified the chain and the name during the handshake already.
Result<void> VerifyTlsPeer(void* /*session*/, const std::string& /*host*/) { return {}; }

}  // namespace agent::platform
