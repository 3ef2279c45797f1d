// The server's long-lived TLS identity: a self-signed certificate and its private key, kept as
// server-cert.pem and server-key.pem in the data folder, and the TLS server configuration built
// from it. The stored files are replaced only when they cannot be used, and a new identity means
// every phone must pair again; nothing here ever logs key material.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol.hpp"
#include "server/fsutil.hpp"

namespace boost::asio::ssl {
class context;
}

namespace holvane_server::identity {

inline constexpr std::string_view kCertFileName = "server-cert.pem";
inline constexpr std::string_view kKeyFileName = "server-key.pem";
// Each file is read whole up to this many bytes; a larger one counts as damaged.
inline constexpr uint64_t kFileCap = 65'536;

// A generated certificate's subject common name and its one subject-alternative DNS name.
inline constexpr std::string_view kCommonName = "Holvane";
inline constexpr std::string_view kDnsName = "holvane.local";

// TLS 1.3 only, with these suites and key exchange groups in this order (OpenSSL's list forms).
inline constexpr std::string_view kCipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kGroups = "X25519:P-256:P-384";
// The schemes the server signs its handshake with: client_auth::kClientSignatureSchemes, then
// those of the stored key types it lacks (ECDSA on P-521, Ed448, RSA-PSS keys), so that every key
// the load keeps can sign. Among the schemes of the server's key, the client's order decides.
inline constexpr std::string_view kServerSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256:"
    "ecdsa_secp521r1_sha512:ed448:"
    "rsa_pss_pss_sha512:rsa_pss_pss_sha384:rsa_pss_pss_sha256";
// OpenSSL's security level: 112 bits and more, the default of current OpenSSL builds.
inline constexpr int kSecurityLevel = 2;

// The three encodings a stored private key may have; generated keys are PKCS#8.
enum class KeyForm : uint8_t { Pkcs1, Sec1, Pkcs8 };

struct PrivateKeyDer {
  KeyForm form;
  std::vector<uint8_t> der;
};

// The TLS library's refusal of a configuration, as its error text.
struct TlsError {
  std::string message;

  std::string display() const { return message; }
};

struct IdentityError {
  // Reading, removing, renaming or writing an identity file failed.
  struct Fs {
    fsutil::FsError error;
  };
  // Key generation or self-signing failed.
  struct Generate {
    std::string message;
  };
  // The TLS library refused a freshly generated identity.
  struct Tls {
    TlsError error;
  };

  std::variant<Fs, Generate, Tls> value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // "cannot access {path}: {error}", "cannot generate the server certificate: {error}" or
  // "the generated server identity is not usable for TLS: {error}".
  std::string display() const;
};

// Shared by every connection and never changed after it is built.
using ServerConfig = std::shared_ptr<boost::asio::ssl::context>;

class TlsIdentity {
 public:
  // The fingerprint is computed from `cert`; nothing is checked until server_config.
  TlsIdentity(PrivateKeyDer key, std::vector<uint8_t> cert);

  // Loads the stored identity of the data folder, or creates and stores a new one when none is
  // stored or the stored files cannot be used (those are set aside first). Blocking file I/O.
  static std::expected<TlsIdentity, IdentityError> load_or_create(const std::filesystem::path& data_dir);

  // TLS 1.3 only with the fixed suites, groups and signature schemes, the one certificate as the
  // whole chain, the client-certificate verifier AnyClientCert, no ALPN, no early data and no
  // resumption (no tickets, no session cache). OpenSSL applies the system-wide policy of
  // openssl.cnf to every new context; the versions, suites, groups, schemes, security level and
  // order of preference it may set are all set again here. Fails when the certificate does not
  // parse as DER, the key does not parse, cannot sign TLS 1.3 handshakes, or does not belong to
  // the certificate.
  std::expected<ServerConfig, TlsError> server_config() const;

  const PrivateKeyDer& key() const { return key_; }
  // The DER bytes of the one certificate (no chain).
  const std::vector<uint8_t>& cert() const { return cert_; }
  // SHA-256 of cert().
  const holvane_core::protocol::Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  PrivateKeyDer key_;
  std::vector<uint8_t> cert_;
  holvane_core::protocol::Fingerprint fingerprint_;
};

// Gives the key file owner-only permissions when group or others have any: the same bytes are
// written anew with mode 0600 (private files are never chmod-ed), so the key stays the same.
std::expected<void, IdentityError> restrict_key_permissions(const std::filesystem::path& path);

// Sets the given stored files aside under one ".corrupt-N" number and warns that phones must
// pair again. A failed rename leaves the files moved before it moved.
std::expected<void, IdentityError> replace_stored(std::span<const std::filesystem::path> paths);

}  // namespace holvane_server::identity
