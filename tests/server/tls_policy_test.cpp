// The server's TLS offer under a machine's system-wide OpenSSL policy: the harness is started with
// OPENSSL_CONF naming a policy file, which OpenSSL reads once at its start, and a client of the
// test's own plain offer connects to it.
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness_fixture.hpp"
#include "temp_folder.hpp"
#include "tls_fixture.hpp"

namespace {

using namespace harness_fixture;

constexpr std::string_view kInfo = "GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// An openssl.cnf whose system default section holds `settings`, the form distributions' crypto
// policies take.
void write_policy(const fs::path& file, std::string_view settings) {
  std::ofstream(file) << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                      << "[ssl_sect]\nsystem_default = system_default_sect\n[system_default_sect]\n"
                      << settings;
}

TEST(TlsPolicy, NoSystemPolicyChangesWhatTheServerOffersOrAgrees) {
  struct Case {
    const char* name;
    const char* settings;
  };
  const Case cases[] = {
      {"other groups", "Groups = P-521:X448:ffdhe2048\n"},
      {"other suites", "Ciphersuites = TLS_AES_128_CCM_SHA256\n"},
      {"RSA-only signature schemes", "SignatureAlgorithms = RSA-PSS+SHA256:RSA-PSS+SHA384\n"},
      {"RSA-only client schemes", "ClientSignatureAlgorithms = RSA-PSS+SHA256\n"},
      {"TLS 1.2", "MinProtocol = TLSv1.2\nMaxProtocol = TLSv1.2\nCipherString = ECDHE-RSA-AES128-GCM-SHA256\n"},
      {"TLS 1.3 turned off", "Protocol = -ALL, TLSv1.2\n"},
      {"a higher security level", "CipherString = DEFAULT:@SECLEVEL=4\n"},
      {"the server's order", "Options = ServerPreference\n"},
      {"a hardened distribution's",
       "MinProtocol = TLSv1.2\nCipherString = DEFAULT:@SECLEVEL=3\nGroups = P-384:P-521:P-256:X25519\n"
       "SignatureAlgorithms = RSA-PSS+SHA256:RSA-PSS+SHA384\n"},
  };
  const TestCert phone = make_test_cert();
  // ecdsa_secp384r1_sha384 to rsa_pkcs1_sha256, as the server names them for a client certificate.
  const std::vector<int> schemes = {0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};
  // One data folder whose identity was made without a policy: a start under one keeps it.
  TempFolder tmp;
  std::string identity;
  {
    Harness h(tmp / "data", tmp / "stderr");
    ASSERT_TRUE(h.start());
    identity = h.fingerprint;
    h.quit();
  }
  // Each case to its end or its first fatal failure, so that every case is tried.
  const auto check = [&](const Case& c) {
    const fs::path policy = tmp / "openssl.cnf";
    write_policy(policy, c.settings);
    Harness h(tmp / "data", tmp / "stderr", {"OPENSSL_CONF=" + policy.native()});
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.fingerprint, identity);

    TlsClient client(TlsClientOptions{.cert = &phone});
    ASSERT_FALSE(client.connect(static_cast<uint16_t>(h.port))) << h.child().stderr_text();
    SSL* ssl = client.native();
    EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(SSL_get_negotiated_group(ssl), NID_X25519);
    int type = 0;
    int digest = 0;
    EXPECT_EQ(SSL_get_peer_signature_type_nid(ssl, &type), 1);
    EXPECT_EQ(SSL_get_peer_signature_nid(ssl, &digest), 1);
    EXPECT_EQ(type, NID_X9_62_id_ecPublicKey);
    EXPECT_EQ(digest, NID_sha256);
    EXPECT_EQ(client.requested_schemes(), schemes);
    const auto served = client.server_cert_der();
    ASSERT_TRUE(served);
    EXPECT_EQ(fingerprint_of(*served), h.fingerprint);
    // The server took the phone's certificate and its signature: it answers.
    ASSERT_FALSE(client.write(kInfo));
    const auto reply = read_reply(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);

    // The client's order of suites decides; one that offers TLS 1.2 alone is refused.
    TlsClient chacha_first(TlsClientOptions{.cert = &phone, .suites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"});
    ASSERT_FALSE(chacha_first.connect(static_cast<uint16_t>(h.port)));
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(chacha_first.native())), "TLS_CHACHA20_POLY1305_SHA256");
    TlsClient old(TlsClientOptions{.cert = &phone, .max_version = TLS1_2_VERSION});
    EXPECT_TRUE(old.connect(static_cast<uint16_t>(h.port)));
    h.quit();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
