// Real TLS for server tests: certificates generated with OpenSSL and a blocking TLS client for
// 127.0.0.1 (plain TCP until its handshake) whose every step ends within its time limit.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "server/client_auth.hpp"
#include "support/tls_offer.hpp"

namespace {

enum class TestKey { EcP256, EcP384, EcP521, EcSecp256k1, EcBrainpoolP256r1, Rsa2048, RsaPss2048, Ed25519, Ed448 };

struct TestCertOptions {
  TestKey key = TestKey::EcP256;
  bool expired = false;
  std::string common_name = "test phone";
};

struct TestCert {
  std::string cert_pem;
  std::string key_pem;         // PKCS#8
  std::string legacy_key_pem;  // PKCS#1 for RSA, SEC1 for EC, empty for the others
  std::vector<uint8_t> der;
};

namespace tls_fixture_detail {

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;

inline void ensure(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// EVP_PKEY_Q_keygen knows RSA but not RSA-PSS.
inline Pkey rsa_pss_key(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

inline Pkey make_key(TestKey kind) {
  switch (kind) {
    case TestKey::EcP256: return Pkey(EVP_EC_gen("P-256"));
    case TestKey::EcP384: return Pkey(EVP_EC_gen("P-384"));
    case TestKey::EcP521: return Pkey(EVP_EC_gen("P-521"));
    case TestKey::EcSecp256k1: return Pkey(EVP_EC_gen("secp256k1"));
    case TestKey::EcBrainpoolP256r1: return Pkey(EVP_EC_gen("brainpoolP256r1"));
    case TestKey::Rsa2048: return Pkey(EVP_RSA_gen(2048));
    case TestKey::RsaPss2048: return rsa_pss_key(2048);
    case TestKey::Ed25519: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    case TestKey::Ed448: return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
  }
  return nullptr;
}

// Whether the key has an encoding of its own beside PKCS#8: PKCS#1 for RSA, SEC1 for EC.
inline bool has_legacy_form(TestKey kind) {
  return kind != TestKey::RsaPss2048 && kind != TestKey::Ed25519 && kind != TestKey::Ed448;
}

template <typename Write>
std::string pem_of(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  ensure(bio && write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace tls_fixture_detail

// A self-signed certificate with a fresh key, valid from an hour ago for a year, or expired
// since yesterday.
inline TestCert make_test_cert(const TestCertOptions& options = {}) {
  using namespace tls_fixture_detail;
  Pkey key = make_key(options.key);
  ensure(key != nullptr, "key generation");
  Cert cert(X509_new());
  ensure(cert && X509_set_version(cert.get(), X509_VERSION_3) == 1, "new certificate");
  ensure(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
  X509_NAME* name = X509_get_subject_name(cert.get());
  ensure(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1,
                                    0) == 1,
         "subject");
  ensure(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  const long day = 24 * 3600;
  const long from = options.expired ? -2 * day : -3600;
  const long until = options.expired ? -day : 365 * day;
  ensure(X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) != nullptr &&
             X509_gmtime_adj(X509_getm_notAfter(cert.get()), until) != nullptr,
         "validity");
  ensure(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  // EdDSA hashes as part of its signature and takes no digest.
  const bool eddsa = options.key == TestKey::Ed25519 || options.key == TestKey::Ed448;
  const EVP_MD* digest = eddsa ? nullptr : EVP_sha256();
  ensure(X509_sign(cert.get(), key.get(), digest) > 0, "signature");

  TestCert out;
  out.cert_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  out.key_pem = pem_of(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (has_legacy_form(options.key)) {
    out.legacy_key_pem = pem_of([&](BIO* bio) {
      return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  ensure(length > 0, "DER encoding");
  out.der.assign(der, der + length);
  OPENSSL_free(der);
  return out;
}

struct TlsClientOptions {
  const TestCert* cert = nullptr;      // presented when the server asks for one
  int max_version = TLS1_3_VERSION;    // TLS1_2_VERSION for a client that offers nothing newer
  std::string suites;                  // TLS 1.3 suites offered; test_support's plain list when empty
  std::string groups;                  // key exchange groups offered; test_support's plain list when empty
  std::chrono::milliseconds timeout{5000};  // for each step
  int receive_buffer = 0;                   // SO_RCVBUF set before connecting, when not 0
  std::string source;                       // the loopback address to connect from; any when empty
};

// A client that trusts any server certificate; tests compare the certificate's bytes instead.
class TlsClient {
 public:
  using error_code = boost::system::error_code;

  explicit TlsClient(const TlsClientOptions& options = {})
      : context_(make_context(options)),
        stream_(io_, context_),
        timeout_(options.timeout),
        receive_buffer_(options.receive_buffer),
        source_(options.source) {}

  // Settings of this connection not covered by the options (ALPN, a session to offer).
  SSL* native() { return stream_.native_handle(); }

  // Connects to 127.0.0.1:port and completes the handshake; the error of the failed step.
  error_code connect(uint16_t port) {
    if (auto ec = connect_tcp(port)) return ec;
    return handshake();
  }

  // Only the TCP connection: until handshake(), writes and reads carry plain bytes.
  error_code connect_tcp(uint16_t port) {
    auto& socket = stream_.next_layer();
    if (receive_buffer_ != 0 || !source_.empty()) {
      error_code ec;
      socket.open(boost::asio::ip::tcp::v4(), ec);
      if (!ec && receive_buffer_ != 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_), ec);
      if (!ec && !source_.empty()) {
        const auto from = boost::asio::ip::make_address_v4(source_, ec);
        if (!ec) socket.bind(boost::asio::ip::tcp::endpoint(from, 0), ec);
      }
      if (ec) return ec;
    }
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::address_v4::loopback(), port);
    return run([&](auto done) { socket.async_connect(server, std::move(done)); });
  }

  // The TLS handshake on a connection made by connect_tcp(); from here on, bytes go through TLS.
  error_code handshake() {
    tls_ = true;
    return run([&](auto done) { stream_.async_handshake(boost::asio::ssl::stream_base::client, std::move(done)); });
  }

  error_code write(std::string_view bytes) {
    return on_layer([&](auto& layer) {
      return run([&](auto done) { boost::asio::async_write(layer, boost::asio::buffer(bytes), std::move(done)); });
    });
  }

  // Bytes on the TCP connection under TLS, whatever the handshake's state.
  error_code write_raw(std::string_view bytes) {
    return run([&](auto done) { boost::asio::async_write(stream_.next_layer(), boost::asio::buffer(bytes), std::move(done)); });
  }

  // Sends a TLS 1.3 KeyUpdate, a record without application data; `ask_back` asks the server to
  // update its keys as well.
  error_code key_update(bool ask_back) {
    if (SSL_key_update(native(), ask_back ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
      return boost::asio::error::operation_not_supported;
    }
    // The handshake of a finished connection sends what SSL_key_update queued and returns.
    return handshake();
  }

  // Sends close_notify and waits for the server's.
  error_code close_notify() {
    return run([&](auto done) { stream_.async_shutdown(std::move(done)); });
  }

  // Ends the sending side of the TCP connection (a FIN) without close_notify.
  error_code shutdown_send() {
    error_code ec;
    stream_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
  }

  // Closes the TCP connection with a reset.
  error_code reset() {
    error_code ec;
    stream_.next_layer().set_option(boost::asio::socket_base::linger(true, 0), ec);
    if (!ec) stream_.next_layer().close(ec);
    return ec;
  }

  // Reads until `n` bytes have come or the stream ends; the bytes and the error that ended it.
  std::pair<std::string, error_code> read(size_t n) { return read_while(boost::asio::transfer_exactly(n)); }

  // Reads until the peer closes or the time limit passes (asio::error::timed_out); the bytes and
  // the error that ended it.
  std::pair<std::string, error_code> read_to_end() { return read_while(boost::asio::transfer_all()); }

  // The DER bytes of the server's end-entity certificate, and how many certificates it sent.
  std::optional<std::vector<uint8_t>> server_cert_der() {
    return holvane_server::client_auth::peer_certificate_der(native());
  }
  int server_chain_length() {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(native());
    return chain == nullptr ? 0 : sk_X509_num(chain);
  }

  // The schemes the server's certificate request offered, as TLS code points, in order.
  std::vector<int> requested_schemes() {
    std::vector<int> offered;
    const int count = SSL_get_sigalgs(native(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
      unsigned char sig = 0, hash = 0;
      SSL_get_sigalgs(native(), i, nullptr, nullptr, nullptr, &sig, &hash);
      offered.push_back(hash << 8 | sig);
    }
    return offered;
  }

 private:
  static boost::asio::ssl::context make_context(const TlsClientOptions& options) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();
    context.set_verify_mode(boost::asio::ssl::verify_none);
    tls_fixture_detail::ensure(test_support::set_plain_offer(ctx, options.max_version), "client offer");
    if (!options.suites.empty()) {
      tls_fixture_detail::ensure(SSL_CTX_set_ciphersuites(ctx, options.suites.c_str()) == 1, "client suites");
    }
    if (!options.groups.empty()) {
      tls_fixture_detail::ensure(SSL_CTX_set1_groups_list(ctx, options.groups.c_str()) == 1, "client groups");
    }
    if (options.cert != nullptr) {
      context.use_certificate(boost::asio::buffer(options.cert->cert_pem), boost::asio::ssl::context::pem);
      context.use_private_key(boost::asio::buffer(options.cert->key_pem), boost::asio::ssl::context::pem);
    }
    return context;
  }

  // Calls `step` with the TLS stream after handshake(), with the plain socket before.
  template <typename Step>
  std::invoke_result_t<Step&, boost::asio::ip::tcp::socket&> on_layer(Step step) {
    return tls_ ? step(stream_) : step(stream_.next_layer());
  }

  template <typename Condition>
  std::pair<std::string, error_code> read_while(Condition condition) {
    std::string data;
    const error_code ec = on_layer([&](auto& layer) {
      return run([&](auto done) {
        boost::asio::async_read(layer, boost::asio::dynamic_buffer(data), condition, std::move(done));
      });
    });
    return {std::move(data), ec};
  }

  // Runs one asynchronous step to its end; past the time limit the socket is closed.
  template <typename Start>
  error_code run(Start start) {
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run_for(timeout_);
    if (result) return *result;
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
    io_.restart();
    io_.run();
    return boost::asio::error::timed_out;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::chrono::milliseconds timeout_;
  int receive_buffer_;
  std::string source_;
  bool tls_ = false;
};

}  // namespace
