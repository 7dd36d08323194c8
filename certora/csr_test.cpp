#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <gtest/gtest.h>

#include "certora/certora.h"
#include "certora/testing.h"
#include "tests/fixtures/tempdir.h"

namespace {

using namespace std::chrono_literals;

struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509_REQ, ReqDeleter> readRequest(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* r = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::unique_ptr<X509_REQ, ReqDeleter>(r);
}

std::string subjectOf(X509_REQ* req) {
  char buf[512];
  X509_NAME_oneline(X509_REQ_get_subject_name(req), buf, sizeof buf);
  return buf;
}

// The request's subject alternative names as "DNS:x", "IP:x", "email:x", "URI:x".
std::vector<std::string> sansOf(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  int at = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
  if (at >= 0) {
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, at)));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      int type = 0;
      auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
      const char* prefix = type == GEN_DNS ? "DNS:" : type == GEN_EMAIL ? "email:" : type == GEN_URI ? "URI:" : "IP:";
      std::string value;
      if (type == GEN_IPADD) {
        const unsigned char* p = ASN1_STRING_get0_data(v);
        char buf[64];
        if (ASN1_STRING_length(v) == 4) {
          snprintf(buf, sizeof buf, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
          value = buf;
        } else {
          value = "v6:" + std::to_string(ASN1_STRING_length(v));
        }
      } else {
        value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
      }
      out.push_back(prefix + value);
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

TEST(NewCSR, RequestForTheHostWithTheUnitAndAFreshP256Key) {
  auto made = certora::NewCSR("gate-01", {"gate-01"}, "Kelda");
  ASSERT_TRUE(made) << made.error().text;
  auto& m = **made;
  EXPECT_TRUE(m.Csr().starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(m.Key().starts_with("-----BEGIN EC PRIVATE KEY-----\n"));  // SEC 1
  EXPECT_TRUE(m.Cert().empty());

  auto req = readRequest(m.Csr());
  ASSERT_TRUE(req);
  EXPECT_EQ(subjectOf(req.get()), "/OU=Kelda/CN=gate-01");
  EXPECT_EQ(sansOf(req.get()), std::vector<std::string>{"DNS:gate-01"});
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);

  // Signed by the key it carries, and that key is the one handed back.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
  BIO* b = BIO_new_mem_buf(m.Key().data(), static_cast<int>(m.Key().size()));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub), 1);
  char group[32] = {};
  EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
}

TEST(NewCSR, EachHostBecomesANameOfItsKind) {
  auto made =
      certora::NewCSR("svc", {"svc.example", "10.1.2.3", "::1", "ops@example.org", "https://svc.example/x"}, "");
  ASSERT_TRUE(made) << made.error().text;
  auto req = readRequest((*made)->Csr());
  // Without a unit the subject holds only the common name.
  EXPECT_EQ(subjectOf(req.get()), "/CN=svc");
  EXPECT_EQ(sansOf(req.get()), (std::vector<std::string>{"DNS:svc.example", "IP:10.1.2.3", "IP:v6:16",
                                                         "email:ops@example.org", "URI:https://svc.example/x"}));
}

TEST(NewCSR, TwoRequestsHaveTwoKeys) {
  auto a = certora::NewCSR("h", {"h"}, "");
  auto b = certora::NewCSR("h", {"h"}, "");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->Key(), (*b)->Key());
}

TEST(NewCSR, NonAsciiNameIsRefused) {
  auto made = certora::NewCSR("h", {"h\xc3\xa9"}, "");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "could not parse request: host \"h\xc3\xa9\" is not an ASCII name");
}

TEST(SetPaths, BackslashesBecomeSlashes) {
  fixtures::TempDir dir;
  const std::string base = dir.path().string();
  auto m = certora::NewCSR("h", {"h"}, "");
  ASSERT_TRUE(m);
  // The files land where the slashed paths point (backslashes are no separators here).
  (*m)->SetPaths({base + "\\req\\csr.pem", base + "\\priv\\key.pem", base + "/plain/cert.pem"});
  ASSERT_TRUE((*m)->Persist(certora::kPemCsr | certora::kPemKey | certora::kPemCert));
  EXPECT_EQ(fixtures::ReadFile(base + "/req/csr.pem"), (*m)->Csr());
  EXPECT_EQ(fixtures::ReadFile(base + "/priv/key.pem"), (*m)->Key());
  EXPECT_EQ(fixtures::ReadFile(base + "/plain/cert.pem"), "");
}

TEST(CertInfo, ReadsTheCertificate) {
  auto ca = certora::testing::MakeTestCA();
  auto [pem, key] = certora::testing::IssueLeaf(ca, {"gate-01", "gate-01.example"}, {"10.0.0.7"}, 10);
  auto info = certora::FromCertificate(pem)->CertInfo();
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->subject.common_name, "gate-01");
  EXPECT_EQ(info->issuer.common_name, "Certora Test Intermediate");
  EXPECT_EQ(info->sans, (std::vector<std::string>{"gate-01", "gate-01.example", "10.0.0.7"}));
  EXPECT_EQ(info->signature_algorithm, "ecdsa-with-SHA256");
  EXPECT_FALSE(info->serial_number.empty());
  EXPECT_FALSE(info->subject_key_id.empty());
  EXPECT_FALSE(info->authority_key_id.empty());
  EXPECT_LT(info->not_before, info->not_after);
  EXPECT_EQ(info->raw_pem, pem);
}

TEST(CertInfo, FailsWithoutACertificate) {
  auto none = certora::FromCertificate("")->CertInfo();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no certificate found to get info from");
  auto garbage = certora::FromCertificate("not a certificate")->CertInfo();
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().text.starts_with("could not get certinfo: ")) << garbage.error().text;
  ASSERT_TRUE(garbage.error().cause);
}

TEST(ExpiresIn, ComparesTheEndWithTheMargin) {
  auto ca = certora::testing::MakeTestCA();
  struct Case {
    int days;
    bool expires;
  };
  for (auto c : {Case{10, true}, Case{60, false}, Case{-1, true}}) {
    SCOPED_TRACE(c.days);
    auto pem = certora::testing::IssueLeaf(ca, {"h"}, {}, c.days).first;
    auto got = certora::FromCertificate(pem)->ExpiresIn(30 * 24h);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.expires);
  }
  auto none = certora::FromCertificate("")->ExpiresIn(24h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "cannot determine if certificate expires: no certificate found to get info from");
}

}  // namespace
