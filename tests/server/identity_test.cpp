/*
 * Exercises the stored TLS identity from its creation in a folder to its use in real handshakes.
 * Each test gets its own temporary folder, and most create or plant a certificate and key there,
 * load them through TlsIdentity::load_or_create, then compare the files, modes and captured log
 * events with what the load should have done. A loaded identity is turned into a ServerConfig,
 * which a one-shot server on a second thread uses to answer one client. That thread must be joined
 * before its results are read, and connect_once does this. Log captures start just before the load
 * under test, since the tests count events exactly.
 */
#include "server/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "core/protocol.hpp"
#include "server/client_auth.hpp"
#include "server/fsutil.hpp"
#include "server/temp_folder.hpp"
#include "server/tls_fixture.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace holvane_server::identity;
using holvane_base::as_bytes;
using holvane_base::log::CapturedEvent;
using holvane_base::log::Level;
using holvane_base::log::ScopedCapture;
using holvane_core::protocol::fingerprint;
using holvane_core::protocol::fingerprint_hex;

namespace {

// The log target that from_target filters on, so an event with the same text from another part of
// the program is not counted.
constexpr std::string_view kTarget = "holvane_server::identity";

// Both helpers build on the file name constants of the identity code, while several tests spell
// the names out, so renaming a file shows up as a failure.
fs::path cert_path(const fs::path& dir) { return dir / kCertFileName; }
fs::path key_path(const fs::path& dir) { return dir / kKeyFileName; }

// Throws on failure because the ASSERT macros work only in functions that return void. GoogleTest
// turns the exception into a failure of the running test, with the error text as its message.
TlsIdentity must_load(const fs::path& dir) {
  auto identity = TlsIdentity::load_or_create(dir);
  if (!identity) throw std::runtime_error(identity.error().display());
  return std::move(*identity);
}

// Reports failure by exception for the same reason as must_load. The config may outlive the
// identity it came from: several tests pass in a temporary.
ServerConfig must_config(const TlsIdentity& identity) {
  auto config = identity.server_config();
  if (!config) throw std::runtime_error(config.error().display());
  return *config;
}

// Plants a chosen pair the way an operator's own files might lie there. The key gets mode 0600
// because a wider mode makes the load log a warning, and StoredFormsLoadUnchangedAndServe expects
// exactly one event. A failed ASSERT here leaves only this helper, not the calling test.
void store(const fs::path& dir, std::string_view cert_text, std::string_view key_text) {
  ASSERT_TRUE(holvane_server::fsutil::write_atomically(cert_path(dir), as_bytes(cert_text), 0644));
  ASSERT_TRUE(holvane_server::fsutil::write_atomically(key_path(dir), as_bytes(key_text), 0600));
}

// The file names in `dir` that hold ".corrupt-".
std::set<std::string> set_aside_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().native();
    // Matches the marker anywhere in the name, so a file counts whatever number follows it. The
    // sorted set lets callers compare and search the names without regard to directory order.
    if (name.find(".corrupt-") != std::string::npos) names.insert(name);
  }
  return names;
}

// Text of `size` bytes: the PEM text, then lines of padding that no PEM reader takes for a block.
std::string padded(std::string text, size_t size) {
  while (text.size() < size) {
    // The loop runs only while bytes are lacking, so `line` is at least 1 and `line - 1` cannot
    // wrap. Growing 100 bytes to 230 adds lines of 64, 64 and 2 bytes; a single lacking byte
    // becomes a bare newline. Text already long enough comes back unchanged.
    const size_t line = std::min<size_t>(64, size - text.size());
    text.append(line - 1, 'x');
    text.push_back('\n');
  }
  return text;
}

// Encodes DER with OpenSSL's own PEM writer and an empty header, which gives the tests an exact
// expected file text as well as a way to wrap bytes that are no certificate at all.
std::string pem_block(const char* type, std::span<const uint8_t> der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, type, "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text has to be copied
  // before BIO_free.
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

// Lets a test demand exactly one event of a kind while other events may lie in the same capture.
std::vector<CapturedEvent> from_target(const ScopedCapture& log, std::string_view message) {
  std::vector<CapturedEvent> events;
  for (auto& event : log.with_message(message)) {
    if (event.target == kTarget) events.push_back(std::move(event));
  }
  return events;
}

// --- One TLS server connection on its own thread ----------------------------------------

struct Served {
  // Also takes the accept error, since a failed accept means that no handshake is tried.
  boost::system::error_code handshake;
  // Filled only after a successful handshake, and empty as well when the client sent no
  // certificate.
  std::optional<std::vector<uint8_t>> client_der;
};

// Accepts one connection on 127.0.0.1, completes the server side of the handshake and answers
// "ok"; it gives up after a few seconds.
class OneConnectionServer {
 public:
  // Port 0 makes the system choose a free port, which is read back at once. The acceptor already
  // listens when the constructor ends, so a client may connect before the thread has reached its
  // accept.
  explicit OneConnectionServer(ServerConfig config)
      : config_(std::move(config)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        port_(acceptor_.local_endpoint().port()),
        stream_(io_, *config_) {
    // Started in the body, after all members are built, because serve() uses them straight away
    // from the other thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneConnectionServer() {
    // Covers the path on which result() was never called, for example when an exception leaves
    // connect_once early. Destroying a std::thread that is still joinable would end the whole test
    // program.
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }
  // Waits for the server thread to finish, and that join is what makes reading served_ without a
  // lock correct. Call it once at most: a second join on the same thread throws.
  Served result() {
    thread_.join();
    return served_;
  }

 private:
  // Queues the accept, then the handshake, then the reply, each started by the handler before it.
  // The handlers all run inside run_for on this thread, so served_ has a single writer.
  void serve() {
    // Accepts straight into the socket under the TLS stream, so the handshake can start on that
    // stream without moving a socket.
    acceptor_.async_accept(stream_.next_layer(), [this](boost::system::error_code ec) {
      if (ec) {
        served_.handshake = ec;
        return;
      }
      stream_.async_handshake(asio::ssl::stream_base::server, [this](boost::system::error_code ec) {
        served_.handshake = ec;
        // No reply is written after a failed handshake. With no operation left pending, run_for
        // returns at once instead of using up its time.
        if (ec) return;
        served_.client_der = holvane_server::client_auth::peer_certificate_der(stream_.native_handle());
        // The literal outlives the asynchronous write, as the buffer must, and the length 2 leaves
        // out its terminating zero. The write's result is ignored because the client's reply shows
        // whether the bytes arrived.
        asio::async_write(stream_, asio::buffer("ok", 2), [](boost::system::error_code, size_t) {});
      });
    });
    // Returns as soon as no work is left. The five seconds bound only a stuck peer, such as a
    // client that never connects, so that the join cannot hang for good.
    io_.run_for(std::chrono::seconds(5));
  }

  // The order of the members matters: stream_ is built from io_ and *config_, and port_ is read
  // from acceptor_. Members are initialised in declaration order whatever the constructor's list
  // says, and io_ must be destroyed after the objects that use it.
  ServerConfig config_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  Served served_;
  std::thread thread_;
};

struct Connection {
  // Kept after the exchange so that tests can still ask the client's SSL object for the cipher,
  // group, session and peer certificate.
  std::unique_ptr<TlsClient> client;
  boost::system::error_code connected;
  std::string reply;
  Served served;
};

// One client connection to a fresh server with `config`; `prepare` adjusts the client first.
Connection connect_once(const ServerConfig& config, const TlsClientOptions& options,
                        const std::function<void(SSL*)>& prepare = {}) {
  OneConnectionServer server(config);
  Connection c{std::make_unique<TlsClient>(options)};
  // Runs before connect because settings such as ALPN names or a session to resume take effect
  // only if they are in place when the handshake starts.
  if (prepare) prepare(c.client->native());
  c.connected = c.client->connect(server.port());
  // Reads the two bytes of "ok". A failed connect leaves the reply empty, so the tests check
  // `connected` first.
  if (!c.connected) c.reply = c.client->read(2).first;
  // Comes after the client's work, since result() blocks until the server thread is done. With TLS
  // 1.3 the client can finish its handshake before the server has judged the client's last
  // messages, so the server's verdict is known only here.
  c.served = server.result();
  return c;
}

}  // namespace

// --- Stored identity --------------------------------------------------------------------

TEST(Identity, FirstStartWritesTheFilesAndLaterStartsLoadThem) {
  TempFolder dir;
  // Fixes the umask so that the 0644 check below does not depend on the environment: 0644 & ~0022
  // is 0644, while a umask of 0077 could cut it to 0600.
  ScopedUmask mask(0022);
  // Left by an interrupted write.
  write_file(dir / "server-cert.pem.tmp", "half");
  write_file(dir / "server-key.pem.tmp", "half");

  ScopedCapture log;
  const TlsIdentity created = must_load(dir.path());
  EXPECT_FALSE(fs::exists(dir / "server-cert.pem.tmp"));
  EXPECT_FALSE(fs::exists(dir / "server-key.pem.tmp"));
  EXPECT_EQ(mode_of(key_path(dir.path())), 0600);
  EXPECT_EQ(mode_of(cert_path(dir.path())), 0644);

  const std::string cert_text = read_file(cert_path(dir.path()));
  const std::string key_text = read_file(key_path(dir.path()));
  // Comparing with a fresh encoding proves more than that the file parses: it holds one block, no
  // other text, and the very bytes the identity keeps in memory.
  EXPECT_EQ(cert_text, pem_block("CERTIFICATE", created.cert()));
  EXPECT_EQ(key_text, pem_block("PRIVATE KEY", created.key().der));
  EXPECT_EQ(created.key().form, KeyForm::Pkcs8);
  EXPECT_EQ(created.fingerprint(), fingerprint(created.cert()));

  const auto events = log.events();
  // The exact count also shows that clearing away the two leftover temporaries logs nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "no server identity found; generating a new one");
  EXPECT_EQ(events[1].level, Level::Info);
  EXPECT_EQ(events[1].message, "created the server identity");
  EXPECT_EQ(events[1].field("fingerprint"), fingerprint_hex(created.fingerprint()));

  // Drops the events of the creation so that the count below belongs to the second load alone.
  log.clear();
  const TlsIdentity loaded = must_load(dir.path());
  EXPECT_EQ(loaded.fingerprint(), created.fingerprint());
  EXPECT_EQ(loaded.cert(), created.cert());
  EXPECT_EQ(read_file(key_path(dir.path())), key_text);
  const auto reload = log.events();
  ASSERT_EQ(reload.size(), 1u);
  EXPECT_EQ(reload[0].level, Level::Info);
  EXPECT_EQ(reload[0].message, "loaded the server identity");
  EXPECT_EQ(reload[0].field("fingerprint"), fingerprint_hex(created.fingerprint()));
}

TEST(Identity, GeneratedCertificateHasTheFixedFields) {
  TempFolder dir;
  const TlsIdentity identity = must_load(dir.path());
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a separate variable.
  const unsigned char* p = identity.cert().data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(identity.cert().size()));
  ASSERT_NE(cert, nullptr);

  const X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_value), V_ASN1_UTF8STRING);
  // Built with an explicit length because ASN.1 string data need not end in a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)), ASN1_STRING_length(cn_value)),
            "Holvane");
  // An issuer equal to the subject, together with the signature check against the certificate's
  // own key below, shows that the certificate is self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), subject), 0);

  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert, key), 1);

  // Gives a newly allocated list that the caller must free, or null when the extension is absent
  // or occurs more than once.
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  // The value pointer belongs to `names`, so it is read before the list is freed. The cast fits a
  // DNS name, which the type check confirms.
  const auto* dns = static_cast<const ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)),
            "holvane.local");
  GENERAL_NAMES_free(names);

  struct tm from {}, until {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until), 1);
  // X.509 writes dates up to 2049 as UTCTime with a two-digit year and later ones as
  // GeneralizedTime. A start in 1975 and an end in 4096 therefore need different encodings.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert)), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert)), V_ASN1_GENERALIZEDTIME);
  // tm_year counts from 1900 and tm_mon from 0, so a stored year of 75 and month of 0 stand for
  // January 1975.
  EXPECT_EQ(std::tuple(from.tm_year + 1900, from.tm_mon, from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec),
            std::tuple(1975, 0, 1, 0, 0, 0));
  EXPECT_EQ(std::tuple(until.tm_year + 1900, until.tm_mon, until.tm_mday, until.tm_hour, until.tm_min, until.tm_sec),
            std::tuple(4096, 0, 1, 0, 0, 0));

  // Zero means the certificate is not a CA. In the two lookups below, a negative index means that
  // the extension is absent.
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_key_usage, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_ext_key_usage, -1), 0);
  X509_free(cert);
}

TEST(Identity, StoredFormsLoadUnchangedAndServe) {
  const TestCert ec = make_test_cert({.key = TestKey::EcP256});
  const TestCert rsa = make_test_cert({.key = TestKey::Rsa2048});
  const TestCert ed = make_test_cert({.key = TestKey::Ed25519});
  // Expired and with a foreign subject, to show that the load judges neither dates nor names.
  const TestCert expired = make_test_cert({.key = TestKey::EcP384, .expired = true, .common_name = "someone else"});
  struct Case {
    // Refers to the certificates built above, which live as long as the table.
    const char* name;
    const TestCert& cert;
    std::string cert_text;
    std::string key_text;
    KeyForm form;
  };
  // The last two cases fix which block wins in a file of several. The certificate file holds a
  // key, then the EC and the RSA certificate, and the first certificate is taken. The key file
  // holds text, a certificate, a SEC1 key and then an RSA key, and the first key is taken, hence
  // the expected form Sec1.
  const Case cases[] = {
      {"PKCS#8 EC key", ec, ec.cert_pem, ec.key_pem, KeyForm::Pkcs8},
      {"SEC1 EC key", ec, ec.cert_pem, ec.legacy_key_pem, KeyForm::Sec1},
      {"PKCS#1 RSA key", rsa, rsa.cert_pem, rsa.legacy_key_pem, KeyForm::Pkcs1},
      {"PKCS#8 RSA key", rsa, rsa.cert_pem, rsa.key_pem, KeyForm::Pkcs8},
      {"Ed25519 key", ed, ed.cert_pem, ed.key_pem, KeyForm::Pkcs8},
      {"expired certificate of another subject", expired, expired.cert_pem, expired.key_pem, KeyForm::Pkcs8},
      {"key block before the certificate", ec, ec.key_pem + ec.cert_pem + rsa.cert_pem, ec.key_pem, KeyForm::Pkcs8},
      {"other blocks and text before the key", ec, "note\n" + ec.cert_pem,
       "note\n" + ec.cert_pem + ec.legacy_key_pem + rsa.key_pem, KeyForm::Sec1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    store(dir.path(), c.cert_text, c.key_text);
    ScopedCapture log;
    const TlsIdentity identity = must_load(dir.path());
    EXPECT_EQ(identity.cert(), c.cert.der);
    EXPECT_EQ(identity.fingerprint(), fingerprint(c.cert.der));
    EXPECT_EQ(identity.key().form, c.form);
    // The load must leave the stored text as it was, extra blocks included, rather than write it
    // back in a tidied form.
    EXPECT_EQ(read_file(cert_path(dir.path())), c.cert_text);
    EXPECT_EQ(read_file(key_path(dir.path())), c.key_text);
    EXPECT_TRUE(set_aside_names(dir.path()).empty());
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "loaded the server identity");

    // A real handshake shows that the loaded key signs for the stored certificate, which comparing
    // bytes alone would not.
    const Connection conn = connect_once(must_config(identity), {});
    ASSERT_FALSE(conn.connected) << conn.connected.message();
    EXPECT_EQ(conn.reply, "ok");
    EXPECT_EQ(fingerprint(conn.client->server_cert_der().value()), fingerprint(c.cert.der));
  }
}

TEST(Identity, DamagedFilesAreSetAsideAndReplaced) {
  const TestCert other = make_test_cert({.key = TestKey::EcP256});
  const TestCert other_rsa = make_test_cert({.key = TestKey::Rsa2048});
  const TestCert k1 = make_test_cert({.key = TestKey::EcSecp256k1});
  // Logged when a file is absent or larger than the cap, so that the pair cannot be read in full.
  // The other message is for two files that were read but whose contents do not serve.
  constexpr const char* kIncomplete = "the stored server identity is incomplete or damaged";
  constexpr const char* kUnusable = "the stored server identity is unusable";
  using Files = std::function<void(const fs::path& cert, const fs::path& key)>;
  struct Case {
    const char* name;
    // Receives the paths of a valid, freshly created pair and spoils one or both files, so the
    // damage is the one thing wrong in each case.
    Files damage;
    // Names the files that still exist after the damage. A sound file beside a damaged one is
    // moved too, because the new pair replaces both.
    std::vector<std::string> set_aside;
    const char* warning;
    std::string reason_prefix;  // of the unusable cases
  };
  const std::string cert_pem_error = "the certificate is not valid PEM: ";
  const std::string key_pem_error = "the key is not valid PEM: ";
  const std::string mismatch = "the key and the certificate do not work together: ";
  // A certificate block holding arbitrary bytes is expected to fail as a mismatch and not as bad
  // PEM: its base64 decodes cleanly, and the fault appears only when key and certificate are tried
  // together.
  const Case cases[] = {
      {"key alone", [](auto& cert, auto&) { fs::remove(cert); }, {"server-key.pem"}, kIncomplete, ""},
      {"certificate alone", [](auto&, auto& key) { fs::remove(key); }, {"server-cert.pem"}, kIncomplete, ""},
      {"certificate over the cap",
       [](auto& cert, auto&) { write_file(cert, padded(read_file(cert), kFileCap + 1)); },
       {"server-cert.pem", "server-key.pem"}, kIncomplete, ""},
      {"key over the cap", [](auto&, auto& key) { write_file(key, padded(read_file(key), kFileCap + 1)); },
       {"server-cert.pem", "server-key.pem"}, kIncomplete, ""},
      {"key over the cap and no certificate",
       [](auto& cert, auto& key) {
         // With the certificate gone, the oversized key is the one file left to set aside.
         fs::remove(cert);
         write_file(key, padded(read_file(key), kFileCap + 1));
       },
       {"server-key.pem"}, kIncomplete, ""},
      {"no certificate block", [](auto& cert, auto& key) { write_file(cert, read_file(key)); },
       {"server-cert.pem", "server-key.pem"}, kUnusable, cert_pem_error},
      {"empty certificate file", [](auto& cert, auto&) { write_file(cert, ""); },
       {"server-cert.pem", "server-key.pem"}, kUnusable, cert_pem_error},
      {"broken base64 in the certificate",
       [](auto& cert, auto&) {
         std::string text = read_file(cert);
         // The BEGIN line takes 27 characters and a newline, so the base64 starts at index 28 and
         // index 40 lies inside its first line. An exclamation mark is not in the base64 alphabet.
         text[40] = '!';
         write_file(cert, text);
       },
       {"server-cert.pem", "server-key.pem"}, kUnusable, cert_pem_error},
      {"no key block", [](auto& cert, auto& key) { write_file(key, read_file(cert)); },
       {"server-cert.pem", "server-key.pem"}, kUnusable, key_pem_error},
      {"key of another certificate", [&](auto&, auto& key) { write_file(key, other.key_pem); },
       {"server-cert.pem", "server-key.pem"}, kUnusable, mismatch},
      {"RSA key beside the EC certificate", [&](auto&, auto& key) { write_file(key, other_rsa.legacy_key_pem); },
       {"server-cert.pem", "server-key.pem"}, kUnusable, mismatch},
      {"certificate block that is no certificate",
       [](auto& cert, auto&) { write_file(cert, pem_block("CERTIFICATE", as_bytes("not a certificate"))); },
       {"server-cert.pem", "server-key.pem"}, kUnusable, mismatch},
      {"key on a curve TLS does not sign with",
       [&](auto& cert, auto& key) {
         // Replaces both files with a matching pair, so the curve and not a mismatch is the reason
         // for refusal.
         write_file(cert, k1.cert_pem);
         write_file(key, k1.key_pem);
       },
       {"server-cert.pem", "server-key.pem"}, kUnusable, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path cert = cert_path(dir.path());
    const fs::path key = key_path(dir.path());
    const TlsIdentity before = must_load(dir.path());
    c.damage(cert, key);
    // Read after the damage and before the load, which moves these files to other names.
    std::vector<std::string> contents;
    for (const auto& name : c.set_aside) contents.push_back(read_file(dir / name));
    write_file(dir / "server-key.pem.tmp", "stale");

    ScopedCapture log;
    const TlsIdentity after = must_load(dir.path());
    EXPECT_NE(after.fingerprint(), before.fingerprint());
    // The spare key written by one of the cases must not be taken up as the new identity.
    EXPECT_NE(after.fingerprint(), fingerprint(other.der));
    EXPECT_FALSE(fs::exists(dir / "server-key.pem.tmp"));

    // Every set-aside file keeps its content under one shared number.
    const std::set<std::string> moved = set_aside_names(dir.path());
    // Equal counts plus one match for each expected prefix below show that exactly these files
    // were moved and no others.
    ASSERT_EQ(moved.size(), c.set_aside.size());
    std::set<std::string> numbers;
    for (size_t i = 0; i < c.set_aside.size(); ++i) {
      const std::string prefix = c.set_aside[i] + ".corrupt-";
      auto it = std::find_if(moved.begin(), moved.end(), [&](const auto& n) { return n.starts_with(prefix); });
      ASSERT_NE(it, moved.end()) << prefix;
      // Collects what follows the marker. Two files set aside together share one number and leave
      // one element in the set; differing numbers would leave two.
      numbers.insert(it->substr(prefix.size()));
      EXPECT_EQ(read_file(dir / *it), contents[i]);
    }
    EXPECT_EQ(numbers.size(), 1u);

    const auto warnings = from_target(log, c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, Level::Warn);
    if (!c.reason_prefix.empty()) {
      const auto reason = warnings[0].field("reason");
      ASSERT_TRUE(reason);
      EXPECT_TRUE(reason->starts_with(c.reason_prefix)) << *reason;
      // Some detail must follow the fixed prefix, whose wording is left open here because it can
      // come from the TLS library.
      EXPECT_GT(reason->size(), c.reason_prefix.size()) << *reason;
    }
    size_t set_aside_lines = 0;
    for (const auto& event : log.events()) {
      if (event.message.starts_with("set aside ") && event.level == Level::Warn) ++set_aside_lines;
    }
    EXPECT_EQ(set_aside_lines, c.set_aside.size());
    EXPECT_EQ(from_target(log, "phones must pair again").size(), 1u);
    const auto created = from_target(log, "created the server identity");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].field("fingerprint"), fingerprint_hex(after.fingerprint()));

    EXPECT_EQ(mode_of(key), 0600);
    EXPECT_EQ(mode_of(cert), 0644);
    // Loading again must find the replacement already stored and accept it, so that a repair does
    // not repeat at each start.
    EXPECT_EQ(must_load(dir.path()).fingerprint(), after.fingerprint());
  }
}

TEST(Identity, CertificateFileOfExactlyTheCapIsRead) {
  TempFolder dir;
  const TlsIdentity created = must_load(dir.path());
  // The upper edge of the size limit: a file of kFileCap bytes still loads, while the damage cases
  // above use kFileCap + 1. The padding after the block must not disturb the PEM reader either.
  write_file(cert_path(dir.path()), padded(read_file(cert_path(dir.path())), kFileCap));
  ASSERT_EQ(fs::file_size(cert_path(dir.path())), kFileCap);
  EXPECT_EQ(must_load(dir.path()).fingerprint(), created.fingerprint());
  EXPECT_TRUE(set_aside_names(dir.path()).empty());
}

TEST(Identity, KeyOpenToOthersIsRestrictedToItsOwner) {
  struct Case {
    mode_t mode;
    // The mode as it appears in the log, in octal without a leading zero. Empty means that no
    // warning is expected.
    std::optional<std::string> logged;
    mode_t after;
  };
  // A permission bit for group or others leads to 0600 and a warning. The modes 0600 and 0400
  // grant others nothing and stay as they are, so a read-only key is not widened to 0600.
  const Case cases[] = {
      {0640, "640", 0600}, {0604, "604", 0600}, {0666, "666", 0600}, {0600, std::nullopt, 0600},
      {0400, std::nullopt, 0400},
  };
  for (const auto& c : cases) {
    // Prints the mode in decimal, so a failure with 0640 shows up as 416.
    SCOPED_TRACE(c.mode);
    TempFolder dir;
    const fs::path key = key_path(dir.path());
    const TlsIdentity created = must_load(dir.path());
    const std::string key_text = read_file(key);
    // Changed after the first load, because that load creates the key with mode 0600.
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);

    ScopedCapture log;
    EXPECT_EQ(must_load(dir.path()).fingerprint(), created.fingerprint());
    EXPECT_EQ(mode_of(key), c.after);
    EXPECT_EQ(read_file(key), key_text);
    EXPECT_FALSE(fs::exists(dir / "server-key.pem.tmp"));
    EXPECT_TRUE(set_aside_names(dir.path()).empty());
    const auto warned =
        from_target(log, "the server key file is accessible to other users; restricting it to its owner");
    if (c.logged) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, Level::Warn);
      EXPECT_EQ(warned[0].field("mode"), *c.logged);
    } else {
      EXPECT_TRUE(warned.empty());
    }
    EXPECT_EQ(from_target(log, "loaded the server identity").size(), 1u);
  }
}

TEST(Identity, UnreadablePathsEndStartUp) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> setup;
    std::string failing;  // file name in the folder
    // Empty where the text comes from the operating system and is not fixed by the test.
    std::optional<std::string> error_text;
  };
  // These cases differ from damaged contents: the load must return an error instead of setting
  // files aside and generating a new pair, which would make phones pair again.
  const Case cases[] = {
      {"certificate path is a directory", [](auto& dir) { fs::create_directory(cert_path(dir)); }, "server-cert.pem",
       "not a regular file"},
      {"key path is a directory",
       [](auto& dir) {
         must_load(dir);
         fs::remove(key_path(dir));
         fs::create_directory(key_path(dir));
       },
       "server-key.pem", "not a regular file"},
      {"certificate path is a link",
       [](auto& dir) {
         // The link leads to the valid certificate just created, so the refusal is due to the link
         // itself and not to what it points at.
         must_load(dir);
         fs::rename(cert_path(dir), dir / "elsewhere.pem");
         fs::create_symlink(dir / "elsewhere.pem", cert_path(dir));
       },
       "server-cert.pem", "not a regular file"},
      {"stale temporary that cannot be removed",
       [](auto& dir) {
         // A directory with a file inside cannot be removed by a plain unlink or rmdir, which
         // makes clearing the temporary fail.
         fs::create_directory(dir / "server-key.pem.tmp");
         write_file(dir / "server-key.pem.tmp" / "inside", "x");
       },
       "server-key.pem.tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    c.setup(dir.path());
    // Listing the names before and after shows that a refused start moves, creates and removes
    // nothing.
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(dir.path())) before.insert(entry.path().filename());

    auto result = TlsIdentity::load_or_create(dir.path());
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<IdentityError::Fs>());
    const auto& error = std::get<IdentityError::Fs>(result.error().value).error;
    EXPECT_EQ(error.path, dir / c.failing);
    if (c.error_text) {
      EXPECT_EQ(result.error().display(), "cannot access " + (dir / c.failing).native() + ": " + *c.error_text);
    }
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(dir.path())) after.insert(entry.path().filename());
    EXPECT_EQ(after, before);
  }
}

TEST(Identity, ErrorTexts) {
  // The number in the expected text is the errno value itself: EACCES is 13 on Linux.
  const IdentityError fs_error{IdentityError::Fs{{"/data/server-key.pem", holvane_base::IoError::from_errno(EACCES)}}};
  EXPECT_EQ(fs_error.display(), "cannot access /data/server-key.pem: Permission denied (os error 13)");
  EXPECT_EQ((IdentityError{IdentityError::Generate{"no entropy"}}).display(),
            "cannot generate the server certificate: no entropy");
  EXPECT_EQ((IdentityError{IdentityError::Tls{{"key values mismatch"}}}).display(),
            "the generated server identity is not usable for TLS: key values mismatch");
}

// --- TLS configuration ------------------------------------------------------------------

TEST(TlsConfig, RefusesIdentitiesThatCannotServe) {
  // The identities here are built directly from a key and a certificate, bypassing the load, so
  // server_config() has to find each fault by itself.
  TempFolder dir;
  const TlsIdentity good = must_load(dir.path());
  const TestCert other = make_test_cert();
  const TestCert k1 = make_test_cert({.key = TestKey::EcSecp256k1});
  // Gives the DER bytes of the first PEM block in the key text. It uses EXPECT because a lambda
  // that returns a value cannot contain ASSERT.
  auto pkcs8_of = [](const TestCert& cert) {
    BIO* bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    EXPECT_EQ(PEM_read_bio(bio, &name, &header, &data, &length), 1);
    // Copied first, since the name, header and data buffers are allocated by OpenSSL and freed
    // just below.
    std::vector<uint8_t> der(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    return der;
  };
  // The outer length written with a needless leading zero byte: BER, not DER.
  std::vector<uint8_t> ber = good.cert();
  // 0x82 says that two length bytes follow. With 0x83 and an inserted zero, a start of 30 82 01 5A
  // becomes 30 83 00 01 5A: the same length in one byte more, which BER allows and DER forbids.
  ASSERT_EQ(ber[1], 0x82);
  ber[1] = 0x83;
  ber.insert(ber.begin() + 2, 0x00);
  std::vector<uint8_t> trailing = good.cert();
  trailing.push_back(0);

  struct Case {
    const char* name;
    TlsIdentity identity;
    std::string error;  // how the error text begins
  };
  const TestCert rsa = make_test_cert({.key = TestKey::Rsa2048});
  // The form is trusted as given, so PKCS#8 bytes labelled as PKCS#1 must fail to parse. The five
  // bytes used as a certificate are a well-formed sequence with one integer in it, so it is the
  // structure that fails and not the encoding.
  const Case cases[] = {
      {"key of another certificate", TlsIdentity(PrivateKeyDer{KeyForm::Pkcs8, pkcs8_of(other)}, good.cert()),
       "the key does not belong to the certificate: "},
      {"RSA key beside an EC certificate", TlsIdentity(PrivateKeyDer{KeyForm::Pkcs8, pkcs8_of(rsa)}, good.cert()),
       "the key does not belong to the certificate: "},
      {"key that does not parse", TlsIdentity(PrivateKeyDer{KeyForm::Pkcs8, {1, 2, 3}}, good.cert()),
       "the key does not parse"},
      {"PKCS#1 form given for a PKCS#8 EC key", TlsIdentity(PrivateKeyDer{KeyForm::Pkcs1, good.key().der}, good.cert()),
       "the key does not parse"},
      {"key on secp256k1", TlsIdentity(PrivateKeyDer{KeyForm::Pkcs8, pkcs8_of(k1)}, k1.der),
       "the key type is not supported"},
      {"certificate that does not parse", TlsIdentity(good.key(), {0x30, 0x03, 0x02, 0x01, 0x01}),
       "the certificate does not parse"},
      {"bytes after the certificate", TlsIdentity(good.key(), trailing), "the certificate has bytes after its end"},
      {"certificate in BER", TlsIdentity(good.key(), ber), "the certificate is not in DER form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = c.identity.server_config();
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().display().starts_with(c.error)) << config.error().display();
  }
  // The control case: the same pair without changes is accepted, so each refusal above comes from
  // what its case altered.
  EXPECT_TRUE(good.server_config());
}

TEST(TlsConfig, SettingsOfTheContext) {
  TempFolder dir;
  const ServerConfig config = must_config(must_load(dir.path()));
  SSL_CTX* ctx = config->native_handle();
  // Equal lower and upper bounds leave TLS 1.3 as the one version the server speaks.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  // Compared for equality, so SSL_VERIFY_FAIL_IF_NO_PEER_CERT must be unset: the server asks for a
  // client certificate but still serves a client that has none.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  // Together with the zero ticket count and SSL_OP_NO_TICKET this rules out resumption, so each
  // connection makes a full handshake and presents its certificate anew.
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
  EXPECT_EQ(SSL_CTX_get_num_tickets(ctx), 0u);
  EXPECT_EQ(SSL_CTX_get_max_early_data(ctx), 0u);
  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET, 0u);
  EXPECT_EQ(holvane_server::client_auth::AnyClientCert{}.debug_text(), "AnyClientCert { .. }");
}

// --- TLS handshakes over 127.0.0.1 ------------------------------------------------------

TEST(TlsHandshake, AnyClientCertificateThatParsesIsAccepted) {
  TempFolder dir;
  const TlsIdentity identity = must_load(dir.path());
  const ServerConfig config = must_config(identity);
  struct Case {
    const char* name;
    std::optional<TestCertOptions> cert;
  };
  const Case cases[] = {
      {"no certificate", std::nullopt},
      {"EC P-256", TestCertOptions{.key = TestKey::EcP256}},
      {"EC P-384", TestCertOptions{.key = TestKey::EcP384}},
      {"RSA 2048", TestCertOptions{.key = TestKey::Rsa2048}},
      {"Ed25519", TestCertOptions{.key = TestKey::Ed25519}},
      {"expired, self-signed", TestCertOptions{.key = TestKey::EcP256, .expired = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TestCert> cert = c.cert ? std::optional(make_test_cert(*c.cert)) : std::nullopt;
    // The options hold a pointer to the local `cert`, which therefore has to live until the
    // connection is over.
    const Connection conn = connect_once(config, {.cert = cert ? &*cert : nullptr});
    ASSERT_FALSE(conn.connected) << conn.connected.message();
    // Checked apart from the client's result, because a TLS 1.3 client may report success before
    // the server has looked at its certificate.
    ASSERT_FALSE(conn.served.handshake) << conn.served.handshake.message();
    EXPECT_EQ(conn.reply, "ok");
    EXPECT_EQ(SSL_version(conn.client->native()), TLS1_3_VERSION);
    if (cert) {
      ASSERT_TRUE(conn.served.client_der);
      EXPECT_EQ(fingerprint(*conn.served.client_der), fingerprint(cert->der));
    } else {
      EXPECT_FALSE(conn.served.client_der);
    }
    const auto server_der = conn.client->server_cert_der();
    ASSERT_TRUE(server_der);
    EXPECT_EQ(fingerprint(*server_der), identity.fingerprint());
    // The server sends its own certificate and no issuer, which fits a self-signed one.
    EXPECT_EQ(conn.client->server_chain_length(), 1);
  }
}

TEST(TlsHandshake, ClientOfferingOnlyTls12IsRefused) {
  TempFolder dir;
  const TestCert cert = make_test_cert();
  const Connection conn = connect_once(must_config(must_load(dir.path())),
                                       {.cert = &cert, .max_version = TLS1_2_VERSION});
  // Both ends must report the failure: the client finds no common version, and the server's
  // handshake ends in an error before a certificate is seen.
  EXPECT_TRUE(conn.connected);
  EXPECT_TRUE(conn.served.handshake);
  EXPECT_FALSE(conn.served.client_der);
}

TEST(TlsHandshake, SuitesAndGroups) {
  TempFolder dir;
  const ServerConfig config = must_config(must_load(dir.path()));
  struct Case {
    std::string suites;
    std::string groups;
    std::optional<std::string> cipher;  // none: the handshake fails
    // The NID of the agreed group, not looked at when the handshake is expected to fail.
    int group;
  };
  // X448 alone fails and P-384 alone works, so the list "X448:P-384" shows that the server passes
  // over a group it does not accept and settles on a later one.
  const Case cases[] = {
      {"", "", "TLS_AES_256_GCM_SHA384", NID_X25519},
      {"TLS_AES_128_GCM_SHA256", "", "TLS_AES_128_GCM_SHA256", NID_X25519},
      {"TLS_CHACHA20_POLY1305_SHA256", "", "TLS_CHACHA20_POLY1305_SHA256", NID_X25519},
      {"TLS_AES_128_CCM_SHA256", "", std::nullopt, 0},
      {"", "P-256", "TLS_AES_256_GCM_SHA384", NID_X9_62_prime256v1},
      {"", "P-384", "TLS_AES_256_GCM_SHA384", NID_secp384r1},
      {"", "X448:P-384", "TLS_AES_256_GCM_SHA384", NID_secp384r1},
      {"", "P-521", std::nullopt, 0},
      {"", "X448", std::nullopt, 0},
      {"", "ffdhe2048", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suites + " / " + c.groups);
    const Connection conn = connect_once(config, {.suites = c.suites, .groups = c.groups});
    if (!c.cipher) {
      EXPECT_TRUE(conn.connected);
      EXPECT_TRUE(conn.served.handshake);
      continue;
    }
    ASSERT_FALSE(conn.connected) << conn.connected.message();
    // The right side is a std::string, so this compares the text of the names and not pointers.
    EXPECT_EQ(SSL_CIPHER_get_name(SSL_get_current_cipher(conn.client->native())), *c.cipher);
    EXPECT_EQ(SSL_get_negotiated_group(conn.client->native()), c.group);
  }
}

TEST(TlsHandshake, CertificateRequestOffersTheSchemesAndNoAuthorities) {
  TempFolder dir;
  const Connection conn = connect_once(must_config(must_load(dir.path())), {});
  ASSERT_FALSE(conn.connected) << conn.connected.message();
  const std::vector<int> expected = {0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};
  // Comparing vectors checks the order as well as the contents, and the order tells the client
  // what the server prefers.
  EXPECT_EQ(conn.client->requested_schemes(), expected);
  const STACK_OF(X509_NAME)* authorities = SSL_get0_peer_CA_list(conn.client->native());
  // A null list and an empty one both mean that no authority was named, so a client is not led to
  // withhold a self-signed certificate.
  EXPECT_TRUE(authorities == nullptr || sk_X509_NAME_num(authorities) == 0);
}

TEST(TlsHandshake, NoAlpnAndNoResumption) {
  TempFolder dir;
  const ServerConfig config = must_config(must_load(dir.path()));
  // ALPN names go out with a length byte in front: 8, then the eight letters of http/1.1. The
  // array has 10 bytes with its terminating zero, hence the `- 1` below, which passes 9.
  static const unsigned char kHttp11[] = "\x08http/1.1";
  const Connection first = connect_once(config, {}, [](SSL* ssl) {
    // Returns 0 on success, unlike most OpenSSL calls.
    ASSERT_EQ(SSL_set_alpn_protos(ssl, kHttp11, sizeof kHttp11 - 1), 0);
  });
  ASSERT_FALSE(first.connected) << first.connected.message();
  // The reply came after anything the server sent following its handshake, tickets included.
  EXPECT_EQ(first.reply, "ok");
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(first.client->native(), &alpn, &alpn_length);
  // A length of zero means that the server chose no protocol although the client offered one.
  EXPECT_EQ(alpn_length, 0u);

  // Takes a reference of its own, which is released once the second connection has been made.
  SSL_SESSION* session = SSL_get1_session(first.client->native());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(SSL_SESSION_is_resumable(session), 0);
  // Offers the old session again, so that a server willing to resume would have the chance. The
  // handshake must still succeed, but as a full one.
  const Connection second = connect_once(config, {}, [&](SSL* ssl) { SSL_set_session(ssl, session); });
  SSL_SESSION_free(session);
  ASSERT_FALSE(second.connected) << second.connected.message();
  EXPECT_EQ(SSL_session_reused(second.client->native()), 0);
}

TEST(TlsHandshake, EveryKeyTypeTheLoadKeepsSignsTheHandshake) {
  // The client offers every scheme TLS 1.3 signs with, so a handshake fails only when the
  // server's own list has none for its key.
  struct Case {
    const char* name;
    TestKey key;
    // True when the load must keep the stored pair. False means that it refuses the key and
    // generates a new identity in its place.
    bool kept;
    int type;    // of the server's handshake signature
    int digest;  // NID_undef for EdDSA, which takes none
  };
  // For ECDSA, TLS 1.3 ties the digest to the curve, so P-384 goes with SHA-384 and P-521 with
  // SHA-512. A plain RSA key is expected to sign with PSS too, since TLS 1.3 no longer allows the
  // older RSA padding in handshake signatures.
  const Case cases[] = {
      {"EC P-256", TestKey::EcP256, true, NID_X9_62_id_ecPublicKey, NID_sha256},
      {"EC P-384", TestKey::EcP384, true, NID_X9_62_id_ecPublicKey, NID_sha384},
      {"EC P-521", TestKey::EcP521, true, NID_X9_62_id_ecPublicKey, NID_sha512},
      {"Ed25519", TestKey::Ed25519, true, NID_ED25519, NID_undef},
      {"Ed448", TestKey::Ed448, true, NID_ED448, NID_undef},
      {"RSA 2048", TestKey::Rsa2048, true, NID_rsassaPss, NID_sha256},
      {"RSA-PSS 2048", TestKey::RsaPss2048, true, NID_rsassaPss, NID_sha256},
      {"EC secp256k1", TestKey::EcSecp256k1, false, 0, 0},
      {"EC brainpoolP256r1", TestKey::EcBrainpoolP256r1, false, 0, 0},
  };
  // Each case to its end or its first fatal failure, so that every case is tried.
  const auto check = [](const Case& c) {
    const TestCert stored = make_test_cert({.key = c.key});
    TempFolder dir;
    store(dir.path(), stored.cert_pem, stored.key_pem);
    ScopedCapture log;
    const TlsIdentity identity = must_load(dir.path());
    if (!c.kept) {
      // The stored certificate must have given way to a generated one, and the warning must name
      // the key type as the reason.
      EXPECT_NE(identity.cert(), stored.der);
      const auto warnings = from_target(log, "the stored server identity is unusable");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].field("reason"),
                "the key and the certificate do not work together: the key type is not supported");
      return;
    }
    ASSERT_EQ(identity.cert(), stored.der);
    const Connection conn = connect_once(must_config(identity), {});
    ASSERT_FALSE(conn.connected) << conn.connected.message();
    ASSERT_FALSE(conn.served.handshake) << conn.served.handshake.message();
    EXPECT_EQ(conn.reply, "ok");
    int type = 0;
    // Starts as NID_undef, the value expected for EdDSA, and the call's result is left unchecked
    // because those signatures have no separate digest to report.
    int digest = NID_undef;
    EXPECT_EQ(SSL_get_peer_signature_type_nid(conn.client->native(), &type), 1);
    SSL_get_peer_signature_nid(conn.client->native(), &digest);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(digest, c.digest);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}
