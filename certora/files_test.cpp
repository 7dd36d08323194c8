#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "certora/certora.h"
#include "certora/testing.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;
using fixtures::ReadFile;
using fixtures::TempDir;
using fixtures::WriteFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct PersistCase {
  certora::PemFiles which;
  bool csr, key, cert;
};

TEST(Persist, WritesTheSelectedFilesOnly) {
  const PersistCase cases[] = {
      {0, false, false, false},
      {certora::kPemKey, false, true, false},
      {certora::kPemCsr | certora::kPemCert, true, false, true},
      {certora::kPemAll, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    TempDir dir;
    auto m = certora::NewCSR("h", {"h"}, "");
    ASSERT_TRUE(m);
    (*m)->SetPaths({dir / "certs/csr.pem", dir / "private/key.pem", dir / "certs/cert.pem"});
    auto persisted = (*m)->Persist(c.which);
    ASSERT_TRUE(persisted) << persisted.error().text;
    EXPECT_EQ(fs::exists(dir / "certs/csr.pem"), c.csr);
    EXPECT_EQ(fs::exists(dir / "private/key.pem"), c.key);
    EXPECT_EQ(fs::exists(dir / "certs/cert.pem"), c.cert);
    if (c.key) {
      EXPECT_EQ(ReadFile(dir / "private/key.pem"), (*m)->Key());
    }
    if (c.csr) {
      EXPECT_EQ(ReadFile(dir / "certs/csr.pem"), (*m)->Csr());
    }
  }
}

TEST(Persist, KeyIsPrivateToItsOwner) {
  TempDir dir;
  // The folders exist already, opened wide (as a shared folder would be); the key's is narrowed.
  fs::create_directories(dir / "ssl");
  ::chmod((dir / "ssl").c_str(), 0777);
  WriteFile(dir / "ssl/key.pem", "an older key");
  ::chmod((dir / "ssl/key.pem").c_str(), 0644);
  auto m = certora::NewCSR("h", {"h"}, "");
  ASSERT_TRUE(m);
  (*m)->SetPaths({dir / "pub/a/csr.pem", dir / "ssl/key.pem", dir / "pub/a/cert.pem"});
  ASSERT_TRUE((*m)->Persist(certora::kPemAll));
  EXPECT_EQ(modeOf(dir / "ssl/key.pem"), 0600u);
  EXPECT_EQ(modeOf(dir / "ssl"), 0700u);
  EXPECT_EQ(modeOf(dir / "pub/a/csr.pem"), 0644u);
  EXPECT_EQ(modeOf(dir / "pub/a/cert.pem"), 0644u);
  EXPECT_EQ(modeOf(dir / "pub"), 0755u);
  EXPECT_EQ(modeOf(dir / "pub/a"), 0755u);
  EXPECT_EQ(ReadFile(dir / "ssl/key.pem"), (*m)->Key());

  // A key folder made new is 0700 from the start, its parents 0755.
  auto n = certora::NewCSR("h", {"h"}, "");
  ASSERT_TRUE(n);
  (*n)->SetPaths({"", dir / "new/private/key.pem", ""});
  ASSERT_TRUE((*n)->Persist(certora::kPemKey));
  EXPECT_EQ(modeOf(dir / "new"), 0755u);
  EXPECT_EQ(modeOf(dir / "new/private"), 0700u);
  EXPECT_EQ(modeOf(dir / "new/private/key.pem"), 0600u);
}

TEST(Persist, FailureNamesTheFileAndStops) {
  TempDir dir;
  WriteFile(dir / "blocker", "a file where a folder should be");
  auto m = certora::NewCSR("h", {"h"}, "");
  ASSERT_TRUE(m);
  (*m)->SetPaths({dir / "ok/csr.pem", dir / "blocker/key.pem", dir / "ok/cert.pem"});
  auto persisted = (*m)->Persist(certora::kPemAll);
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().text, "could not create key: unable to create directory " + (dir / "blocker").string() +
                                        " to hold key.pem: mkdir " + (dir / "blocker").string() + ": Not a directory");
  EXPECT_EQ(persisted.error().System(), std::errc::not_a_directory);
  EXPECT_TRUE(fs::exists(dir / "ok/csr.pem"));    // written before
  EXPECT_FALSE(fs::exists(dir / "ok/cert.pem"));  // not after

  (*m)->SetPaths({dir / "ok", "", ""});  // a folder in the file's place
  auto second = (*m)->Persist(certora::kPemCsr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(
      second.error().text.starts_with("could not create csr: Unable to truncate " + (dir / "ok").string() + ": "))
      << second.error().text;
}

TEST(Install, WritesTheCertificateIntoTheTrustFolder) {
  TempDir dir;
  auto ca = certora::testing::MakeTestCA();
  certora::TrustFolderStore store({dir / "trust", "pelorin", {}});
  ASSERT_TRUE(certora::FromCertificate("# comment\n" + ca.root_pem)->Install(certora::CaKind::kRoot, store));
  ASSERT_TRUE(certora::FromCertificate(ca.intermediate_pem)->Install(certora::CaKind::kIntermediate, store));
  EXPECT_EQ(ReadFile(dir / "trust/pelorin-root.crt"), ca.root_pem);  // only the certificate
  EXPECT_EQ(ReadFile(dir / "trust/pelorin-intermediate.crt"), ca.intermediate_pem);
  EXPECT_EQ(modeOf(dir / "trust/pelorin-root.crt"), 0644u);
  EXPECT_EQ(modeOf(dir / "trust"), 0755u);
}

TEST(Install, RunsTheUpdateCommandAndReportsItsOutput) {
  TempDir dir;
  auto ca = certora::testing::MakeTestCA();
  certora::TrustFolderStore ok(
      {dir / "trust", "b", {"/bin/sh", "-c", "echo updated >> '" + (dir / "ran").string() + "'"}});
  ASSERT_TRUE(certora::FromCertificate(ca.root_pem)->Install(certora::CaKind::kRoot, ok));
  EXPECT_EQ(ReadFile(dir / "ran"), "updated\n");

  certora::TrustFolderStore failing({dir / "trust", "b", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}});
  auto failed = certora::FromCertificate(ca.root_pem)->Install(certora::CaKind::kRoot, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "could not install certificate: Output: out\nerr\n: exit status 3");

  certora::TrustFolderStore missing({dir / "trust", "b", {dir / "no-such-tool"}});
  auto notStarted = certora::FromCertificate(ca.root_pem)->Install(certora::CaKind::kRoot, missing);
  ASSERT_FALSE(notStarted);
  EXPECT_EQ(notStarted.error().text, "could not install certificate: Output: : No such file or directory");
}

TEST(Install, RefusesWhatCannotBeInstalled) {
  TempDir dir;
  auto ca = certora::testing::MakeTestCA();
  certora::TrustFolderStore store({dir / "trust", "b", {"/bin/false"}});
  struct Case {
    const char* name;
    std::string cert;
    int kind;
    const char* text;
  };
  const Case cases[] = {
      {"nothing", "", 1, "no certificate found to install"},
      {"another kind", ca.root_pem, 3, "CA must be root or intermediate"},
      {"no certificate", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 1,
       "could not install certificate: the text holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = certora::FromCertificate(c.cert)->Install(static_cast<certora::CaKind>(c.kind), store);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.text);
  }
  // Nothing was written and no tool ran for any of them.
  EXPECT_FALSE(fs::exists(dir / "trust"));
}

}  // namespace
