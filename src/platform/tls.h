#pragma once

#include <string>

#include "platform/result.h"

namespace agent::platform {

// Checks the certificate that the peer of an established TLS connection presented against the
// system's trusted roots and `host` (a name or an address), before anything is sent on it.
// `session` is the TLS library's own session as libcurl hands it out (CURLINFO_TLS_SSL_PTR).
// Where libcurl's TLS library is trusted to do this itself (OpenSSL on Linux) it accepts at
// once; on Windows it repeats the check with the system's certificate chain functions, since
// Schannel as Wine provides it accepts any certificate.
Result<void> VerifyTlsPeer(void* session, const std::string& host);

}  // namespace agent::platform
