#include "pkg/config/tls.h"

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/config/boxes.h"
#include "pkg/config/config.h"
#include "pkg/config/loghooks.h"
#include "pkg/config/settings.h"
#include "pkg/config/startup.h"
#include "tests/fixtures/tempdir.h"

namespace config {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> warnings;
void collectWarn(std::string_view message) { warnings.emplace_back(message); }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------------------------
// Certificates made for the tests

std::shared_ptr<EVP_PKEY> ecKey() { return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free); }
std::shared_ptr<EVP_PKEY> rsaKey() { return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free); }

struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// A certificate for `cn` signed by `issuer` (self-signed when null); CA certificates may sign.
Issued issue(const std::string& cn, const Issued* issuer, bool ca, std::shared_ptr<EVP_PKEY> key = ecKey()) {
  static long serial = 1;
  std::shared_ptr<X509> x(X509_new(), X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  X509_set_pubkey(x.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> ext;
  if (ca) {
    ext = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  } else {
    ext = {{NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
           {NID_ext_key_usage, "serverAuth"},
           {NID_subject_alt_name, "DNS:" + cn}};
  }
  ext.emplace_back(NID_subject_key_identifier, "hash");
  if (issuer) ext.emplace_back(NID_authority_key_identifier, "keyid");
  for (const auto& [nid, value] : ext) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(e, nullptr) << value;
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x.get(), issuer ? issuer->key.get() : key.get(), EVP_sha256());
  return {x, key};
}

std::string pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// "PrivateKeyInfo" (PKCS #8) gives "PRIVATE KEY"; "type-specific" gives "EC PRIVATE KEY" or "RSA PRIVATE KEY".
std::string pem(EVP_PKEY* key, const char* structure = "PrivateKeyInfo") {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

bool sameCert(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

// ---------------------------------------------------------------------------------------------

class Certificates : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.ssl_cert = (root_ / "certs").string();
    paths_.ssl_key = (root_ / "keys").string();
    fs::create_directories(paths_.ssl_cert);
    fs::create_directories(paths_.ssl_key);
    warnings.clear();
    SetLogHooks(LogHooks{nullptr, &collectWarn, nullptr});
  }
  void TearDown() override { SetLogHooks(LogHooks{}); }

  HTTPSSettings fresh() const {
    HTTPSSettings https;
    https.csr_file = "csr.pem";
    https.cert_file = "cert.pem";
    https.key_file = "key.pem";
    return https;
  }

  fs::path certFile(std::string_view name = "cert.pem") const { return fs::path(paths_.ssl_cert) / name; }
  fs::path keyFile(std::string_view name = "key.pem") const { return fs::path(paths_.ssl_key) / name; }

  fixtures::TempDir tmp_{"tls_test"};
  const fs::path root_ = tmp_.path();
  PathSettings paths_;
};

TEST_F(Certificates, FreshInstallationMakesAndUsesTheLocalhostPair) {
  HTTPSSettings https = fresh();
  auto loaded = LoadCertificates(https, paths_);
  ASSERT_TRUE(loaded) << loaded.error().text;

  EXPECT_EQ(https.csr_file, paths_.ssl_cert + "/csr.pem");
  EXPECT_EQ(https.cert_file, paths_.ssl_cert + "/cert.pem");
  EXPECT_EQ(https.key_file, paths_.ssl_key + "/key.pem");
  EXPECT_EQ(https.csr_pem, "");
  // No request and no pair yet: the localhost pair serves without a word.
  EXPECT_EQ(warnings, std::vector<std::string>{});

  // The pair is saved beside the configured files, the key for its owner only; the
  // configured names stay free for the installed certificate.
  EXPECT_EQ(https.cert_pem, slurp(certFile(kLocalhostCertFile)));
  EXPECT_EQ(https.key_pem, slurp(keyFile(kLocalhostKeyFile)));
  EXPECT_FALSE(fs::exists(certFile()));
  EXPECT_FALSE(fs::exists(keyFile()));
  struct stat st {};
  ASSERT_EQ(stat(keyFile(kLocalhostKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_NE(https.cert_pair, nullptr);
  ASSERT_EQ(https.cert_pair->chain.size(), 1u);
  X509* leaf = https.cert_pair->Leaf();
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(leaf, "example.com", 0, 0, nullptr), 0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "localhost");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)), 0) << "self-signed";
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(leaf)), 1) << "signed with its own key";
  EXPECT_EQ(X509_get_signature_nid(leaf), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  char group[32] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");

  ASSERT_NE(https.cert_pool, nullptr);
  ASSERT_EQ(https.cert_pool->Certificates().size(), 1u);
  EXPECT_TRUE(https.cert_pool->Verify(leaf, {}, "localhost"));
  EXPECT_TRUE(https.cert_pool->Verify(leaf, {}, "127.0.0.1"));
  EXPECT_FALSE(https.cert_pool->Verify(leaf, {}, "example.com"));
  EXPECT_EQ(https.cert_pool->Pem(), https.cert_pair->chain_pem);
}

TEST_F(Certificates, LocalhostPairIsReusedOnTheNextStart) {
  HTTPSSettings first = fresh();
  ASSERT_TRUE(LoadCertificates(first, paths_));
  const std::string savedCert = slurp(certFile(kLocalhostCertFile));

  HTTPSSettings second = fresh();
  ASSERT_TRUE(LoadCertificates(second, paths_));
  EXPECT_EQ(second.cert_pem, first.cert_pem);
  EXPECT_EQ(second.key_pem, first.key_pem);
  EXPECT_EQ(slurp(certFile(kLocalhostCertFile)), savedCert);

  // A saved pair that no longer belongs together is made anew.
  write(keyFile(kLocalhostKeyFile), pem(ecKey().get()));
  HTTPSSettings third = fresh();
  ASSERT_TRUE(LoadCertificates(third, paths_));
  EXPECT_NE(third.cert_pem, first.cert_pem);
  EXPECT_EQ(third.cert_pem, slurp(certFile(kLocalhostCertFile)));
  EXPECT_EQ(third.key_pem, slurp(keyFile(kLocalhostKeyFile)));
}

TEST_F(Certificates, LocalhostPairThatCannotBeSavedLastsForThisRun) {
  // A certificate folder that is a file: nothing can be read from it or saved into it.
  write(root_ / "notafolder", "x");
  paths_.ssl_cert = (root_ / "notafolder").string();
  HTTPSSettings https = fresh();
  auto loaded = LoadCertificates(https, paths_);
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[2].rfind("localhost certificate kept for this run only: cannot save " + paths_.ssl_cert + "/" +
                                  std::string(kLocalhostCertFile) + ": Not a directory",
                              0),
            0u)
      << warnings[2];
  EXPECT_NE(https.cert_pair, nullptr);
}

TEST_F(Certificates, ChainOfTwo) {
  Issued root = issue("Test Root", nullptr, true);
  Issued intermediate = issue("Test Intermediate", &root, true);
  Issued leaf = issue("localhost", &intermediate, false);
  Issued sibling = issue("other.test", &intermediate, false);
  write(certFile(), pem(leaf.cert.get()) + pem(intermediate.cert.get()));
  write(keyFile(), pem(leaf.key.get(), "type-specific"));  // SEC 1 "EC PRIVATE KEY"
  write(certFile("csr.pem"), "request");

  HTTPSSettings https = fresh();
  auto loaded = LoadCertificates(https, paths_);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(https.csr_pem, "request");
  ASSERT_EQ(https.cert_pair->chain.size(), 2u);
  EXPECT_TRUE(sameCert(https.cert_pair->chain[0].get(), leaf.cert.get()));
  EXPECT_TRUE(sameCert(https.cert_pair->chain[1].get(), intermediate.cert.get()));
  EXPECT_EQ(https.cert_pair->chain_pem, pem(leaf.cert.get()) + pem(intermediate.cert.get()));
  ASSERT_EQ(https.cert_pool->Certificates().size(), 2u);

  // The intermediate is an anchor by itself: the root is in no pool.
  const TLSCertPool& pool = *https.cert_pool;
  EXPECT_TRUE(pool.Verify(leaf.cert.get(), {}, "localhost"));
  EXPECT_TRUE(pool.Verify(sibling.cert.get(), {}, "other.test"));
  Issued stranger = issue("localhost", nullptr, false);
  auto refused = pool.Verify(stranger.cert.get(), {}, "localhost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("certificate verify failed: ", 0), 0u) << refused.error().text;
}

TEST_F(Certificates, LeafOnlyFileTrustsExactlyThatLeaf) {
  Issued ca = issue("Test CA", nullptr, true);
  Issued leaf = issue("localhost", &ca, false);
  Issued sibling = issue("localhost", &ca, false);
  write(certFile(), pem(leaf.cert.get()));
  write(keyFile(), pem(leaf.key.get()));

  HTTPSSettings https = fresh();
  ASSERT_TRUE(LoadCertificates(https, paths_));
  ASSERT_EQ(https.cert_pool->Certificates().size(), 1u);
  EXPECT_TRUE(https.cert_pool->Verify(leaf.cert.get(), {}, "localhost"));
  // Its issuer is not in the pool, so what it signed is not trusted, even with the issuer sent.
  EXPECT_FALSE(https.cert_pool->Verify(sibling.cert.get(), {}, "localhost"));
  EXPECT_FALSE(https.cert_pool->Verify(sibling.cert.get(), {ca.cert.get()}, "localhost"));
}

TEST_F(Certificates, Failures) {
  Issued leaf = issue("localhost", nullptr, false);
  struct Case {
    const char* name;
    std::optional<std::string> cert, key;  // nullopt: no file
    std::string want;
    std::size_t fallbacks;
  };
  const std::string headerBlock = [&] {
    std::string text = pem(leaf.cert.get());
    text.insert(text.find('\n') + 1, "Comment: with a header\n\n");
    return text;
  }();
  const Case cases[] = {
      {"certificate without its key file", pem(leaf.cert.get()), std::nullopt,
       "could not load TLS keys: the private key does not match the certificate's public key", 1},
      {"key without its certificate file", std::nullopt, pem(leaf.key.get()),
       "could not load TLS keys: the private key does not match the certificate's public key", 1},
      {"another key", pem(leaf.cert.get()), pem(ecKey().get()),
       "could not load TLS keys: the private key does not match the certificate's public key", 0},
      {"certificate file without PEM", "not pem", pem(leaf.key.get()),
       "could not load TLS keys: no PEM data in the certificate input", 0},
      {"inputs switched", pem(leaf.key.get()), pem(leaf.cert.get()),
       "could not load TLS keys: no CERTIFICATE block in the certificate input, but a private key: the "
       "certificate and key inputs may have been switched",
       0},
      {"key file without a key", pem(leaf.cert.get()),
       "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n",
       "could not load TLS keys: no private key block in the key input", 0},
      {"certificate that does not parse", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       pem(leaf.key.get()), "could not load TLS keys: cannot parse the certificate: ", 0},
      {"certificate block with headers", headerBlock, pem(leaf.key.get()), "could not load TLS keys to pool", 0},
  };
  for (const auto& c : cases) {
    fs::remove(certFile());
    fs::remove(keyFile());
    if (c.cert) write(certFile(), *c.cert);
    if (c.key) write(keyFile(), *c.key);
    warnings.clear();
    HTTPSSettings https = fresh();
    auto loaded = LoadCertificates(https, paths_);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().text.substr(0, c.want.size()), c.want) << c.name << ": " << loaded.error().text;
    EXPECT_EQ(warnings.size(), c.fallbacks) << c.name;  // the half of the pair that is missing
    // The paths are the configured ones also after a fallback.
    EXPECT_EQ(https.cert_file, certFile().string()) << c.name;
    EXPECT_EQ(https.key_file, keyFile().string()) << c.name;
  }
}

TEST(KeyPair, KeyForms) {
  Issued ec = issue("localhost", nullptr, false);
  Issued rsa = issue("localhost", nullptr, false, rsaKey());
  const std::string ecParams = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  struct Case {
    const char* name;
    const Issued* pair;
    std::string key;
  };
  const Case cases[] = {
      {"PKCS #8 EC", &ec, pem(ec.key.get())},
      {"SEC 1 EC after its parameters", &ec, ecParams + pem(ec.key.get(), "type-specific")},
      {"PKCS #1 RSA", &rsa, pem(rsa.key.get(), "type-specific")},
      {"PKCS #8 RSA with text around it", &rsa, "key:\n" + pem(rsa.key.get()) + "end\n"},
  };
  for (const auto& c : cases) {
    auto pair = X509KeyPair(pem(c.pair->cert.get()), c.key);
    ASSERT_TRUE(pair) << c.name << ": " << pair.error().text;
    EXPECT_EQ(EVP_PKEY_eq(pair->key.get(), c.pair->key.get()), 1) << c.name;
    EXPECT_EQ(pair->key_pem, pem(c.pair->key.get())) << c.name;
  }
  EXPECT_NE(std::string(pem(ec.key.get(), "type-specific")).find("BEGIN EC PRIVATE KEY"), std::string::npos);
  EXPECT_NE(std::string(pem(rsa.key.get(), "type-specific")).find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  auto encrypted = X509KeyPair(pem(ec.cert.get()),
                               "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n");
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().text, "cannot parse the private key: the key is encrypted");
}

// The material works in real TLS contexts: a server presenting the pair, a client trusting
// the pool and checking the name, over an in-memory connection.
bool handshake(const TLSKeyPair& pair, const TLSCertPool& pool, const char* host, std::string* why) {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(UseKeyPair(server, pair));
  EXPECT_TRUE(TrustPool(client, pool));
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(client);
  SSL_set1_host(c, host);
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool cdone = false, sdone = false, failed = false;
  for (int i = 0; i < 100 && !(cdone && sdone) && !failed; ++i) {
    if (!cdone) {
      int r = SSL_do_handshake(c);
      if (r == 1)
        cdone = true;
      else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ)
        failed = true;
    }
    if (!sdone && !failed) {
      int r = SSL_do_handshake(s);
      if (r == 1)
        sdone = true;
      else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ)
        failed = true;
    }
  }
  bool ok = cdone && sdone && SSL_get_verify_result(c) == X509_V_OK;
  if (!ok) *why = X509_verify_cert_error_string(SSL_get_verify_result(c));
  ERR_clear_error();
  SSL_free(s);
  SSL_free(c);
  SSL_CTX_free(server);
  SSL_CTX_free(client);
  return ok;
}

TEST_F(Certificates, MaterialServesRealHandshakes) {
  HTTPSSettings localhost = fresh();
  ASSERT_TRUE(LoadCertificates(localhost, paths_));
  std::string why;
  EXPECT_TRUE(handshake(*localhost.cert_pair, *localhost.cert_pool, "localhost", &why)) << why;
  EXPECT_FALSE(handshake(*localhost.cert_pair, *localhost.cert_pool, "example.com", &why));

  Issued root = issue("Test Root", nullptr, true);
  Issued intermediate = issue("Test Intermediate", &root, true);
  Issued leaf = issue("localhost", &intermediate, false);
  write(certFile(), pem(leaf.cert.get()) + pem(intermediate.cert.get()));
  write(keyFile(), pem(leaf.key.get()));
  HTTPSSettings installed = fresh();
  ASSERT_TRUE(LoadCertificates(installed, paths_));
  EXPECT_TRUE(handshake(*installed.cert_pair, *installed.cert_pool, "localhost", &why)) << why;
  // A client trusting only the localhost pair refuses the installed chain.
  EXPECT_FALSE(handshake(*installed.cert_pair, *localhost.cert_pool, "localhost", &why));
}

// Start-up order: the certificates are read before the listener check, so a broken pair
// stops start-up even with both listeners off, and the check comes before the store.
TEST(StartUp, CertificatesBeforeTheListenerCheck) {
  const fixtures::TempDir tmp("tls_startup");
  const fs::path& root = tmp.path();
  ASSERT_TRUE(LoadBoxes());
  const std::string defaults(*GetConfigBox("default").Find("conf/app.toml"));
  std::string brand = "[path." + std::string(Platform) + "]\n";
  for (const char* key : {"config", "sslCert", "sslKey", "log", "data"})
    brand += std::string(key) + " = \"" + (root / key).string() + "\"\n";
  Layers layers;
  layers.defaults = defaults;
  layers.brand = brand;
  layers.working_dir_file = (root / "wd" / "app.toml").string();
  write(layers.working_dir_file, "[server.http]\nenable = \"false\"\n[server.https]\nenable = \"false\"\n");
  SetLogHooks(LogHooks{nullptr, &collectWarn, nullptr});

  write(root / "sslCert" / "cert.pem", pem(issue("localhost", nullptr, false).cert.get()));
  write(root / "sslKey" / "key.pem", pem(ecKey().get()));
  auto started = NewContext(layers);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            "cannot set certificates server: could not load TLS keys: the private key does not match the "
            "certificate's public key");

  fs::remove(root / "sslCert" / "cert.pem");
  fs::remove(root / "sslKey" / "key.pem");
  started = NewContext(layers);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "must have http or https enabled");
  EXPECT_TRUE(fs::exists(root / "sslCert" / kLocalhostCertFile));
  EXPECT_FALSE(fs::exists(root / "data" / "rurove.db")) << "the store is opened after the check";

  SetLogHooks(LogHooks{});
}

}  // namespace
}  // namespace config
