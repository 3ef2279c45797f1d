#include "server/client_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <new>

namespace holvane_server::client_auth {
namespace {

// Replaces OpenSSL's chain verification. The certificates of the message were parsed before this
// runs; one that does not parse has already ended the handshake with a decode error.
int accept_parsed(X509_STORE_CTX* store, void* /*arg*/) { return X509_STORE_CTX_get0_cert(store) != nullptr ? 1 : 0; }

}  // namespace

bool AnyClientCert::install(ssl_ctx_st* ctx) const {
  const std::string schemes(signature_schemes_);
  // For a server the client list is what the certificate request offers and what the client's
  // CertificateVerify must use.
  if (SSL_CTX_set1_client_sigalgs_list(ctx, schemes.c_str()) != 1) return false;
  // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client without a certificate completes the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, accept_parsed, nullptr);
  // No client CA list is set, so the request names no certificate authorities.
  return true;
}

std::optional<std::vector<uint8_t>> peer_certificate_der(const ssl_st* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  // Encoding a certificate OpenSSL parsed itself fails only for want of memory.
  if (length <= 0) throw std::bad_alloc();
  std::vector<uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace holvane_server::client_auth
