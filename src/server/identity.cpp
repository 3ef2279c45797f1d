/*
 * Loads the server's certificate and private key from the data folder, or makes and stores a
 * self-signed P-256 pair, and turns a pair into a TLS context. load_or_create reads both files and
 * hands them to parse_stored; if no usable pair comes back, the files present are set aside and
 * create writes new ones. Both ways run a trial server_config before an identity is returned, so
 * one that OpenSSL refuses does not get out. Failures of OpenSSL calls travel as text taken from
 * its per-thread error queue, which has to be empty beforehand for the text to belong to the
 * failing call.
 */
#include "server/identity.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "server/client_auth.hpp"

namespace holvane_server::identity {
namespace {

namespace log = holvane_base::log;
namespace fs = std::filesystem;
using holvane_base::IoError;

constexpr std::string_view kTarget = "holvane_server::identity";

// Fixed dates mean the clock is not read, so a wrong clock at generation cannot yield a
// certificate that is not valid yet.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
// X.509 allows a serial of up to 20 bytes; 16 fit without a padding byte because set_serial clears
// the top bit.
constexpr size_t kSerialBytes = 16;

// PEM labels, compared exactly. A block labelled "ENCRYPTED PRIVATE KEY" matches none of them and
// is skipped like any other foreign block.
constexpr const char* kCertBlock = "CERTIFICATE";
constexpr const char* kPkcs8Block = "PRIVATE KEY";
constexpr const char* kPkcs1Block = "RSA PRIVATE KEY";
constexpr const char* kSec1Block = "EC PRIVATE KEY";

// A deleter with the free function in its type, so one template serves every OpenSSL object below.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    // A result is dropped: BIO_free returns an int, the others nothing. unique_ptr does not call
    // this for null.
    Free(p);
  }
};
// Use get() for calls that borrow or take their own reference, and release() once a call has taken
// the object over; mixing them up frees twice or leaks.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;

using Bio = Owned<BIO, BIO_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Pkcs8Info = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Name = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using Ia5 = Owned<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using Bignum = Owned<BIGNUM, BN_free>;

// OPENSSL_free is a macro and cannot be a template argument, hence this function.
void free_openssl(void* p) { OPENSSL_free(p); }
using OsslBytes = Owned<void, free_openssl>;

// The reason of the earliest error on the thread's OpenSSL queue, which is then emptied.
std::optional<std::string> take_error_reason() {
  // The earliest entry is usually the cause; later ones are added by the outer layers as the
  // failure passes through them.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::nullopt;
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  // For a code without a known reason text, the numeric form is given instead; ERR_error_string_n
  // cuts it to the buffer and terminates it.
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// "{what}: {reason}", or `what` alone when OpenSSL gave no reason.
std::string take_error_text(std::string_view what) {
  std::string text(what);
  if (auto reason = take_error_reason()) text += ": " + *reason;
  return text;
}

// The BIO reads the caller's bytes in place, so they must outlive it. The stored files are capped
// at kFileCap, which keeps the length well within int.
Bio memory_reader(std::span<const uint8_t> bytes) {
  // An empty span may hold a null pointer, which BIO_new_mem_buf rejects. With a real address and
  // length 0, an empty file reads as text without any block.
  static const uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return Bio(BIO_new_mem_buf(data, static_cast<int>(bytes.size())));
}

// Gives the encoding OpenSSL itself produces. generate stores these bytes, and server_config
// compares them with the stored ones.
std::expected<std::vector<uint8_t>, std::string> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  if (length <= 0) return std::unexpected(take_error_text("cannot encode the certificate"));
  // With a null start pointer i2d_X509 allocates the buffer; it is owned before the copy so that a
  // throwing vector does not leak it.
  OsslBytes owned(out);
  return std::vector<uint8_t>(out, out + length);
}

// --- PEM --------------------------------------------------------------------------------

struct PemBlock {
  // The label from the BEGIN line; for a key it decides the KeyForm.
  std::string type;
  std::vector<uint8_t> der;
};

// The first block whose type `wanted` accepts; blocks of other types and text between blocks
// are skipped. The error is the PEM reader's text, or `none` when no such block exists.
template <typename Wanted>
std::expected<PemBlock, std::string> first_block(std::span<const uint8_t> text, Wanted wanted, std::string_view none) {
  // take_error_reason reports the earliest entry, so one left by previous work would be mistaken
  // for this reader's.
  ERR_clear_error();
  Bio bio = memory_reader(text);
  if (!bio) return std::unexpected(take_error_reason().value_or("out of memory"));
  // Each pass uses up one block or returns. A key file with "EC PARAMETERS" followed by "EC
  // PRIVATE KEY" is refused on the first pass and gives the key on the second.
  for (;;) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &type, &header, &data, &length) != 1) {
      // The reader reports the end of the input as a missing start line, so that reason means no
      // further block. Other reasons mean a damaged block, which ends the search even if its type
      // was not wanted.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::unexpected(std::string(none));
      }
      return std::unexpected(take_error_reason().value_or("unreadable PEM text"));
    }
    // All three buffers belong to the caller after a success, wanted or not. The result is copied
    // out before they are freed at the end of the pass.
    OsslBytes owned_type(type), owned_header(header), owned_data(data);
    if (wanted(std::string_view(type))) {
      return PemBlock{type, std::vector<uint8_t>(data, data + length)};
    }
  }
}

// The empty header argument writes a plain block without encryption headers.
std::expected<std::string, std::string> pem_text(const char* type, std::span<const uint8_t> der) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", der.data(), static_cast<long>(der.size())) <= 0) {
    return std::unexpected(take_error_text("cannot write PEM text"));
  }
  // This points into the BIO's own memory, so the text is copied before the BIO goes.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Takes one certificate and one key; later blocks, such as the rest of a chain, are ignored. The
// error text is for the log, since the caller treats every failure here alike: it replaces the
// pair.
std::expected<TlsIdentity, std::string> parse_stored(std::span<const uint8_t> cert_text,
                                                     std::span<const uint8_t> key_text) {
  auto cert = first_block(
      cert_text, [](std::string_view type) { return type == kCertBlock; }, "no certificate block found");
  if (!cert) return std::unexpected("the certificate is not valid PEM: " + cert.error());

  auto key = first_block(
      key_text,
      [](std::string_view type) { return type == kPkcs8Block || type == kPkcs1Block || type == kSec1Block; },
      "no private key block found");
  if (!key) return std::unexpected("the key is not valid PEM: " + key.error());
  // The label alone picks the decoder; the content is not looked at until decode_key.
  const KeyForm form = key->type == kPkcs1Block ? KeyForm::Pkcs1
                       : key->type == kSec1Block ? KeyForm::Sec1
                                                  : KeyForm::Pkcs8;

  TlsIdentity identity(PrivateKeyDer{form, std::move(key->der)}, std::move(cert->der));
  // A trial build whose context is thrown away. It is what finds bad DER, an unsupported key type
  // or a pair that does not match.
  if (auto config = identity.server_config(); !config) {
    return std::unexpected("the key and the certificate do not work together: " + config.error().display());
  }
  return identity;
}

// --- Keys and certificates --------------------------------------------------------------

Pkey decode_key(const PrivateKeyDer& key) {
  // The d2i calls advance their pointer, so they get a local copy. Null is returned when the key
  // does not parse, with the reason left on the queue for the caller's message.
  const unsigned char* p = key.der.data();
  const long length = static_cast<long>(key.der.size());
  switch (key.form) {
    case KeyForm::Pkcs8: {
      // PKCS#8 names the key's algorithm itself, while the two older forms need the type passed
      // in. The key made from it is independent of `info`, which is freed on return.
      Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
      return Pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    }
    case KeyForm::Sec1:
      return Pkey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
    case KeyForm::Pkcs1:
      return Pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
  }
  return nullptr;
}

// If the client list changes and this prefix does not, the build stops here instead of the two
// lists drifting apart.
static_assert(kServerSignatureSchemes.starts_with(client_auth::kClientSignatureSchemes),
              "the server's list begins with the client list");

// Whether OpenSSL can sign a TLS 1.3 handshake with the key: RSA, ECDSA on the three curves
// TLS 1.3 names, Ed25519 and Ed448. kServerSignatureSchemes holds a scheme for each.
bool signs_tls13(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return true;
    // An EC key can parse and still be useless for TLS 1.3. secp256k1, for example, resolves to a
    // NID outside the three below and gives false.
    case EVP_PKEY_EC: {
      std::array<char, 64> group{};
      size_t length = 0;
      if (EVP_PKEY_get_group_name(key, group.data(), group.size(), &length) != 1) return false;
      // The group may be named in NIST form ("P-256") or by short name ("prime256v1"). The first
      // lookup knows just the NIST names, so the second covers the rest.
      int nid = EC_curve_nist2nid(group.data());
      if (nid == NID_undef) nid = OBJ_sn2nid(group.data());
      return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
    }
    default:
      return false;
  }
}

// Both parts are DER, the key unencrypted. cert_der stays empty until the certificate is signed.
struct Generated {
  std::vector<uint8_t> key_pkcs8;
  std::vector<uint8_t> cert_der;
};

bool set_serial(X509* cert) {
  std::array<uint8_t, kSerialBytes> bytes{};
  holvane_base::random_bytes(bytes);
  bytes[0] &= 0x7f;  // positive
  bytes[0] |= 0x40;  // and of the full length
  // BN_bin2bn reads big-endian, so bytes[0] is the most significant byte, the one that sets sign
  // and length.
  Bignum serial(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // The number is written into the certificate's own serial field; the pointer returned is that
  // field and must not be freed.
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Ownership moves inwards step by step: the text into the name, the name into the list. An early
// return frees whatever has not moved yet.
bool add_dns_name(X509* cert, std::string_view dns) {
  Names names(sk_GENERAL_NAME_new_null());
  Name name(GENERAL_NAME_new());
  Ia5 text(ASN1_IA5STRING_new());
  if (!names || !name || !text) return false;
  if (ASN1_STRING_set(text.get(), dns.data(), static_cast<int>(dns.size())) != 1) return false;
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, text.release());
  // Push returns the new count, or 0 on failure, when `name` is still ours to free; hence the
  // release comes after the check.
  if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) return false;
  name.release();
  // The extension holds an encoded copy, so the list is freed on return. It is marked
  // non-critical.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

std::expected<Generated, std::string> generate() {
  ERR_clear_error();
  // Takes the queue's text when called, so it must run before any other OpenSSL call that could
  // touch the queue.
  auto failed = [](std::string_view what) { return std::unexpected(take_error_text(what)); };

  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return failed("cannot create a P-256 key");
  Pkcs8Info info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return failed("cannot encode the key");
  unsigned char* key_out = nullptr;
  const int key_length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &key_out);
  if (key_length <= 0) return failed("cannot encode the key");
  OsslBytes owned_key(key_out);
  Generated made{std::vector<uint8_t>(key_out, key_out + key_length), {}};

  Cert cert(X509_new());
  // Version 3 is needed because the DNS name is an extension.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_serial(cert.get())) {
    return failed("cannot build the certificate");
  }
  // Points into the certificate and is not owned. The issuer is a copy of it, so the name entry
  // has to be added first; equal names are what makes the certificate self-issued.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // A string type rather than an MBSTRING flag keeps the value a UTF8String whatever the mask.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                 static_cast<int>(kCommonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return failed("cannot name the certificate");
  }
  // 1975 is written as UTCTime and 4096 as GeneralizedTime, as X.509 asks.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) != 1) {
    return failed("cannot set the validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || !add_dns_name(cert.get(), kDnsName)) {
    return failed("cannot build the certificate");
  }
  // Signing comes last because the signature covers every field set above. It returns the
  // signature's length, so 0 or less is failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failed("cannot sign the certificate");
  auto der = der_of(cert.get());
  if (!der) return std::unexpected(der.error());
  made.cert_der = std::move(*der);
  return made;
}

// --- Files ------------------------------------------------------------------------------

std::unexpected<IdentityError> fs_failure(fsutil::FsError error) {
  return std::unexpected(IdentityError{IdentityError::Fs{std::move(error)}});
}

// For calls that report an error without saying which file it concerns.
std::unexpected<IdentityError> fs_failure(const fs::path& path, IoError error) {
  return fs_failure(fsutil::FsError{path, std::move(error)});
}

std::expected<TlsIdentity, IdentityError> create(const fs::path& cert_path, const fs::path& key_path) {
  auto made = generate();
  if (!made) return std::unexpected(IdentityError{IdentityError::Generate{made.error()}});
  // Both texts are made before the DER bytes are moved into the identity below, and before
  // anything is written.
  auto key_text = pem_text(kPkcs8Block, made->key_pkcs8);
  auto cert_text = pem_text(kCertBlock, made->cert_der);
  if (!key_text || !cert_text) {
    return std::unexpected(IdentityError{IdentityError::Generate{!key_text ? key_text.error() : cert_text.error()}});
  }

  TlsIdentity identity(PrivateKeyDer{KeyForm::Pkcs8, std::move(made->key_pkcs8)}, std::move(made->cert_der));
  // Tested before the first write, so a refused identity leaves no files behind.
  if (auto config = identity.server_config(); !config) {
    return std::unexpected(IdentityError{IdentityError::Tls{config.error()}});
  }

  // The key first: a failure in between leaves a key without a certificate, which the next start
  // treats as incomplete.
  if (auto written = fsutil::write_atomically(key_path, holvane_base::as_bytes(*key_text), 0600); !written) {
    return fs_failure(written.error());
  }
  // The certificate is public, hence readable by others, unlike the key.
  if (auto written = fsutil::write_atomically(cert_path, holvane_base::as_bytes(*cert_text), 0644); !written) {
    return fs_failure(written.error());
  }
  const std::string fingerprint = holvane_core::protocol::fingerprint_hex(identity.fingerprint());
  log::info(kTarget, "created the server identity", {{"fingerprint", fingerprint}});
  return identity;
}

}  // namespace

std::string IdentityError::display() const {
  if (const auto* fs_error = std::get_if<Fs>(&value)) return fs_error->error.display();
  if (const auto* generate = std::get_if<Generate>(&value)) {
    return "cannot generate the server certificate: " + generate->message;
  }
  return "the generated server identity is not usable for TLS: " + std::get<Tls>(value).error.display();
}

// Members are initialised in declaration order, so cert_ is filled before it is hashed. Moving
// fingerprint_ above it in the class would hash an unfilled vector.
TlsIdentity::TlsIdentity(PrivateKeyDer key, std::vector<uint8_t> cert)
    : key_(std::move(key)), cert_(std::move(cert)), fingerprint_(holvane_core::protocol::fingerprint(cert_)) {}

// Every call builds a new context: first the protocol rules, then the certificate and key. No
// partly built context is returned, because each refusal leaves early.
std::expected<ServerConfig, TlsError> TlsIdentity::server_config() const {
  ERR_clear_error();
  auto failed = [](std::string_view what) { return std::unexpected(TlsError{take_error_text(what)}); };

  ServerConfig config;
  // Asio reports a failed context by throwing; it is turned into a TlsError here like the other
  // failures.
  try {
    config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const boost::system::system_error& error) {
    ERR_clear_error();
    return std::unexpected(TlsError{error.code().message()});
  }
  SSL_CTX* ctx = config->native_handle();

  // A policy's Protocol list turns versions off by option, whatever the limits.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TLSv1_3);
  // Equal lower and upper limits leave exactly one version.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return failed("cannot limit the protocol to TLS 1.3");
  }
  // A string_view promises no terminating zero, so each list goes through a std::string.
  if (SSL_CTX_set_ciphersuites(ctx, std::string(kCipherSuites).c_str()) != 1) {
    return failed("cannot set the cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx, std::string(kGroups).c_str()) != 1) return failed("cannot set the groups");
  if (SSL_CTX_set1_sigalgs_list(ctx, std::string(kServerSignatureSchemes).c_str()) != 1) {
    return failed("cannot set the signature schemes");
  }
  // A policy's higher level would refuse the generated P-256 key, X25519, P-256 and AES-128.
  SSL_CTX_set_security_level(ctx, kSecurityLevel);
  // The client's order of suites and groups decides, as it does by default.
  SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  if (!client_auth::AnyClientCert{}.install(ctx)) return failed("cannot set up client authentication");

  // Every connection is a full handshake, so its client certificate is always the one just proven.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // In TLS 1.3, SSL_OP_NO_TICKET merely changes the kind of ticket; a count of zero is what stops
  // them being sent. The two early-data limits cover what is offered and what is accepted.
  if (SSL_CTX_set_num_tickets(ctx, 0) != 1 || SSL_CTX_set_max_early_data(ctx, 0) != 1 ||
      SSL_CTX_set_recv_max_early_data(ctx, 0) != 1) {
    return failed("cannot turn resumption off");
  }
  // The chain is the one certificate; nothing is added from a certificate store.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);

  // d2i_X509 moves `p` past what it read. For a 500-byte certificate with 2 bytes appended, `p`
  // stops at 500 rather than 502, and the next check refuses it.
  const unsigned char* p = cert_.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(cert_.size())));
  if (!cert) return failed("the certificate does not parse");
  if (p != cert_.data() + cert_.size()) return std::unexpected(TlsError{"the certificate has bytes after its end"});
  // OpenSSL sends its own encoding of the certificate; phones pin the SHA-256 of these bytes.
  auto sent = der_of(cert.get());
  if (!sent) return std::unexpected(TlsError{sent.error()});
  // fingerprint_ is the hash of cert_, so it matches what clients receive only while both
  // encodings are equal.
  if (*sent != cert_) return std::unexpected(TlsError{"the certificate is not in DER form"});

  Pkey key = decode_key(key_);
  if (!key) return failed("the key does not parse");
  // Without this check an unusable key type would load and then fail in each handshake.
  if (!signs_tls13(key.get())) return std::unexpected(TlsError{"the key type is not supported"});
  if (X509_check_private_key(cert.get(), key.get()) != 1) return failed("the key does not belong to the certificate");
  // The context takes its own references, so `cert` and `key` may be freed on return.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return failed("the certificate is not usable");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return failed("the key is not usable");
  if (SSL_CTX_check_private_key(ctx) != 1) return failed("the key does not belong to the certificate");
  return config;
}

std::expected<void, IdentityError> restrict_key_permissions(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fs_failure(path, IoError::last_os_error());
  // The mask covers group and others: 0644 & 077 is 044, so the file is rewritten, while 0600
  // gives 0 and is left alone.
  if ((st.st_mode & 077) == 0) return {};
  // The mask drops the file-type bits, so a mode of 0100644 is logged as "644".
  const std::string mode = fmt::format("{:03o}", st.st_mode & 0777);
  log::warn(kTarget, "the server key file is accessible to other users; restricting it to its owner",
            {{"mode", mode}});

  auto content = fsutil::read_capped(path, kFileCap);
  if (!content) return fs_failure(path, content.error());
  // load_or_create has just read this file, but it may have vanished or grown since; both become
  // ordinary errors carrying the path.
  if (content->is_missing()) return fs_failure(path, IoError::from_errno(ENOENT));
  if (content->is_too_large()) return fs_failure(path, IoError::from_errno(EFBIG));
  if (auto written = fsutil::write_atomically(path, *content->bytes(), 0600); !written) {
    return fs_failure(written.error());
  }
  return {};
}

std::expected<void, IdentityError> replace_stored(std::span<const fs::path> paths) {
  // The warning follows a successful move, so it is not logged when the old files could not be set
  // aside.
  if (auto moved = fsutil::set_aside(paths); !moved) return fs_failure(moved.error());
  log::warn(kTarget, "phones must pair again");
  return {};
}

std::expected<TlsIdentity, IdentityError> TlsIdentity::load_or_create(const fs::path& data_dir) {
  const fs::path cert_path = data_dir / kCertFileName;
  const fs::path key_path = data_dir / kKeyFileName;
  const fs::path both[] = {cert_path, key_path};

  // A file that exists but cannot be read is an error, not damage: startup fails and the pair
  // stays in place, so phones need not pair again over a passing fault.
  auto cert_read = fsutil::read_capped(cert_path, kFileCap);
  if (!cert_read) return fs_failure(cert_path, cert_read.error());
  auto key_read = fsutil::read_capped(key_path, kFileCap);
  if (!key_read) return fs_failure(key_path, key_read.error());

  // Null unless the file was read whole, so a missing file and one above kFileCap both miss the
  // second branch below.
  const std::vector<uint8_t>* cert_text = cert_read->bytes();
  const std::vector<uint8_t>* key_text = key_read->bytes();
  if (cert_read->is_missing() && key_read->is_missing()) {
    log::info(kTarget, "no server identity found; generating a new one");
    // Leftover temporary files are cleared in each branch that leads to create, before it writes.
    if (auto cleared = fsutil::clear_stale_temps(both); !cleared) return fs_failure(cleared.error());
  } else if (cert_text != nullptr && key_text != nullptr) {
    auto loaded = parse_stored(*cert_text, *key_text);
    if (loaded) {
      // If the mode cannot be tightened, loading fails; a good identity is not replaced for that.
      if (auto restricted = restrict_key_permissions(key_path); !restricted) return std::unexpected(restricted.error());
      const std::string fingerprint = holvane_core::protocol::fingerprint_hex(loaded->fingerprint());
      log::info(kTarget, "loaded the server identity", {{"fingerprint", fingerprint}});
      return std::move(*loaded);
    }
    log::warn(kTarget, "the stored server identity is unusable", {{"reason", loaded.error()}});
    if (auto cleared = fsutil::clear_stale_temps(both); !cleared) return fs_failure(cleared.error());
    if (auto replaced = replace_stored(both); !replaced) return std::unexpected(replaced.error());
  } else {
    log::warn(kTarget, "the stored server identity is incomplete or damaged");
    if (auto cleared = fsutil::clear_stale_temps(both); !cleared) return fs_failure(cleared.error());
    // Set aside whatever exists, including a file that is too large. With a key but no
    // certificate, `present` holds just the key path.
    std::vector<fs::path> present;
    if (!cert_read->is_missing()) present.push_back(cert_path);
    if (!key_read->is_missing()) present.push_back(key_path);
    if (auto replaced = replace_stored(present); !replaced) return std::unexpected(replaced.error());
  }
  // Reached when nothing was stored or the old files have been moved away, so no stored identity
  // is overwritten.
  return create(cert_path, key_path);
}

}  // namespace holvane_server::identity
