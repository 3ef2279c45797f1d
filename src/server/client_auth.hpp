// The client-certificate verifier of the server's TLS configuration: every client is asked for a
// certificate, none is required, and any certificate that parses is accepted. It decides nothing
// about who may talk to the server; phones are told apart by their certificate's fingerprint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace holvane_server::client_auth {

// The schemes a client may sign its handshake with, in order (OpenSSL's list form). OpenSSL
// still refuses the PKCS#1 schemes for a TLS 1.3 handshake signature.
inline constexpr std::string_view kClientSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// Stateless; one instance configures any number of contexts.
class AnyClientCert {
 public:
  std::string_view signature_schemes() const { return signature_schemes_; }

  // Requests a certificate from every client without requiring one and names no authorities;
  // a presented end-entity certificate is accepted without building or checking a chain, while
  // OpenSSL still verifies the client's handshake signature with its key. False when OpenSSL
  // refuses a setting; its reason is then on the thread's OpenSSL error queue.
  bool install(ssl_ctx_st* ctx) const;

  std::string debug_text() const { return "AnyClientCert { .. }"; }

 private:
  std::string_view signature_schemes_ = kClientSignatureSchemes;
};

// The DER bytes of the client's end-entity certificate after a handshake, or nothing when the
// client sent none. Further certificates of its chain are ignored.
std::optional<std::vector<uint8_t>> peer_certificate_der(const ssl_st* ssl);

}  // namespace holvane_server::client_auth
