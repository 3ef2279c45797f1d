// The server's TLS offer under a machine's system-wide OpenSSL policy: the harness is started with
// OPENSSL_CONF naming a policy file, which OpenSSL reads once at its start, and a client of the
// test's own plain offer connects to it.
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness_fixture.hpp"
#include "process_fixture.hpp"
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

// A self-signed identity stored in `data` by the openssl command, its key made with `key_options`.
// The load asks nothing of a stored certificate's names; these are the ones the server gives its own.
::testing::AssertionResult store_identity(const fs::path& data, const std::vector<std::string>& key_options) {
  std::vector<std::string> args{"req", "-x509", "-noenc", "-subj", "/CN=Holvane", "-addext",
                                "subjectAltName=DNS:holvane.local", "-days", "36500"};
  args.insert(args.end(), key_options.begin(), key_options.end());
  args.insert(args.end(), {"-keyout", (data / "server-key.pem").native(), "-out", (data / "server-cert.pem").native()});
  ChildProcess openssl("/usr/bin/openssl", args, data.parent_path() / "openssl.stderr");
  if (openssl.wait(kLimit) != 0) return ::testing::AssertionFailure() << "openssl req: " << openssl.stderr_text();
  return ::testing::AssertionSuccess();
}

// The DER bytes of the first certificate of PEM `text`; empty when it holds none.
std::vector<uint8_t> certificate_der(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<uint8_t> der;
  unsigned char* out = nullptr;
  if (const int length = cert != nullptr ? i2d_X509(cert, &out) : 0; length > 0) der.assign(out, out + length);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

struct Policy {
  const char* name;
  const char* settings;
};

// Policies of the kinds distributions ship or a user may write, each of which changes a default
// context's versions, suites, groups, schemes, security level or order.
const Policy kPolicies[] = {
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

TEST(TlsPolicy, NoSystemPolicyChangesWhatTheServerOffersOrAgrees) {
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
  const auto check = [&](const Policy& c) {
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
  for (const auto& c : kPolicies) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(TlsPolicy, StoredIdentityOfEveryKeyTypeIsKeptAndServesUnderEveryPolicy) {
  struct Case {
    const char* name;
    std::vector<std::string> key_options;  // of openssl req
  };
  const Case cases[] = {
      {"EC P-256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}},
      {"EC P-384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"}},
      {"EC P-521", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"}},
      {"Ed25519", {"-newkey", "ed25519"}},
      {"Ed448", {"-newkey", "ed448"}},
      {"RSA 2048", {"-newkey", "rsa:2048"}},
      {"RSA-PSS 2048", {"-newkey", "rsa-pss", "-pkeyopt", "rsa_keygen_bits:2048"}},
  };
  struct Stored {
    std::string cert_text;
    std::string key_text;
    std::string fingerprint;
  };
  const TestCert phone = make_test_cert();
  // One start on the data folder: the stored files stay as they are and a phone is answered.
  const auto check = [&](const fs::path& data, const Stored& stored, const std::vector<std::string>& env) {
    Harness h(data, data.parent_path() / "stderr", env);
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.fingerprint, stored.fingerprint);
    EXPECT_EQ(read_file(data / "server-cert.pem"), stored.cert_text);
    EXPECT_EQ(read_file(data / "server-key.pem"), stored.key_text);
    for (const auto& entry : fs::directory_iterator(data)) {
      EXPECT_EQ(entry.path().filename().native().find(".corrupt-"), std::string::npos) << entry.path();
    }

    TlsClient client(TlsClientOptions{.cert = &phone});
    const auto connected = client.connect(static_cast<uint16_t>(h.port));
    ASSERT_FALSE(connected) << connected.message() << "; stderr: " << h.child().stderr_text();
    const auto served = client.server_cert_der();
    ASSERT_TRUE(served);
    EXPECT_EQ(fingerprint_of(*served), stored.fingerprint);
    ASSERT_FALSE(client.write(kInfo));
    const auto reply = read_reply(client);
    ASSERT_TRUE(reply) << h.child().stderr_text();
    EXPECT_EQ(reply->status, 200);
    h.quit();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const fs::path data = tmp / "data";
    ASSERT_TRUE(fs::create_directory(data));
    fs::permissions(data, fs::perms::owner_all);
    ASSERT_TRUE(store_identity(data, c.key_options));
    Stored stored{read_file(data / "server-cert.pem"), read_file(data / "server-key.pem"), ""};
    const std::vector<uint8_t> der = certificate_der(stored.cert_text);
    ASSERT_FALSE(der.empty());
    stored.fingerprint = fingerprint_of(der);
    {
      SCOPED_TRACE("no policy");
      check(data, stored, {});
    }
    for (const auto& policy : kPolicies) {
      SCOPED_TRACE(policy.name);
      const fs::path file = tmp / "openssl.cnf";
      write_policy(file, policy.settings);
      check(data, stored, {"OPENSSL_CONF=" + file.native()});
    }
  }
}

}  // namespace
