#include "platform/tls.h"

#define SECURITY_WIN32
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <cstdio>

#include "platform/windows/text.h"

namespace agent::platform {
namespace {

std::string Hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", value);
  return text;
}

Error Refused(const std::string& why) { return DataError("SSL peer certificate was not accepted: " + why); }

// Trust problems of a chain; an unknown or offline revocation status is not one, since no
// revocation check is asked for.
constexpr DWORD kIgnoredTrustErrors = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

}  // namespace

Result<void> VerifyTlsPeer(void* session, const std::string& host) {
  if (session == nullptr) return std::unexpected(Refused("no TLS session to take the certificate from"));
  PCCERT_CONTEXT cert = nullptr;
  const SECURITY_STATUS status =
      ::QueryContextAttributesW(static_cast<PCtxtHandle>(session), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (status != SEC_E_OK || cert == nullptr) {
    return std::unexpected(Refused("the certificate cannot be read (" + Hex(static_cast<unsigned long>(status)) + ")"));
  }
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built = ::CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chain_para, 0, nullptr, &chain);
  const DWORD build_error = ::GetLastError();
  ::CertFreeCertificateContext(cert);
  if (!built || chain == nullptr) {
    return std::unexpected(Refused("the certificate chain cannot be built (" + Hex(build_error) + ")"));
  }

  std::wstring name = windows::Wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  const BOOL checked = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict);
  const DWORD trust_errors = chain->TrustStatus.dwErrorStatus & ~kIgnoredTrustErrors;
  ::CertFreeCertificateChain(chain);
  if (!checked) return std::unexpected(Refused("certificate verify failed (" + Hex(::GetLastError()) + ")"));
  if (verdict.dwError != 0) {
    return std::unexpected(Refused("certificate verify failed (" + Hex(static_cast<unsigned long>(verdict.dwError)) + ")"));
  }
  // The policy's verdict alone is not relied on: a chain that does not end in a trusted root,
  // or has any other flaw, is refused all the same.
  if (trust_errors != 0) {
    return std::unexpected(Refused("certificate chain not trusted (trust status " + Hex(trust_errors) + ")"));
  }
  return {};
}

}  // namespace agent::platform
