// The offer of the tests' own TLS clients, set in full on each client context: OpenSSL applies the
// system-wide policy of openssl.cnf (its system_default section) to every new context, and a test
// that looks at what was agreed must not depend on the machine it runs on. These are the lists an
// OpenSSL 3.0 client offers by default at security level 2, written out.
#pragma once

#include <openssl/ssl.h>

namespace test_support {

inline constexpr const char* kPlainSuites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
inline constexpr const char* kPlainGroups = "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";
inline constexpr const char* kPlainSchemes =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512";
inline constexpr int kPlainSecurityLevel = 2;

// Versions from TLS 1.2 to `max_version`, and the lists above, the schemes for the server's
// signature and the client's own; false when OpenSSL refuses one.
inline bool set_plain_offer(SSL_CTX* ctx, int max_version = TLS1_3_VERSION) {
  SSL_CTX_set_security_level(ctx, kPlainSecurityLevel);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, max_version) == 1 &&
         SSL_CTX_set_cipher_list(ctx, OSSL_default_cipher_list()) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, kPlainSuites) == 1 && SSL_CTX_set1_groups_list(ctx, kPlainGroups) == 1 &&
         SSL_CTX_set1_sigalgs_list(ctx, kPlainSchemes) == 1 && SSL_CTX_set1_client_sigalgs_list(ctx, kPlainSchemes) == 1;
}

}  // namespace test_support
