#pragma once

#include <string>

namespace agent::testing {

// Writes a self-signed certificate for the address 127.0.0.1, valid from an hour ago for a day,
// and its key, as PEM files. The certificate is its own root: trusting it lets a client verify
// a server that presents it.
bool WriteSelfSignedCert(const std::string& cert_path, const std::string& key_path);

}  // namespace agent::testing
