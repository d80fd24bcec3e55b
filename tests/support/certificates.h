#pragma once

#include <string>
#include <vector>

namespace agent::testing {

// Writes a self-signed certificate for the address 127.0.0.1, valid from an hour ago for a day,
// and its key, as PEM files. The certificate is its own root: trusting it lets a client verify
// a server that presents it. Roots that must be told apart get names of their own.
bool WriteSelfSignedCert(const std::string& cert_path, const std::string& key_path,
                         const std::string& common_name = "agent-test");

// A folder of trusted roots as OpenSSL looks them up (the system's /etc/ssl/certs is one): each
// certificate under the hash of its subject name, "<hash>.0".
bool WriteHashedCaFolder(const std::string& folder, const std::vector<std::string>& cert_paths);

}  // namespace agent::testing
