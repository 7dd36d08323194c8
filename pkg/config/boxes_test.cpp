/*
 * Checks the boxes packed into the test program against the source tree and against rules for
 * their content: the set of boxes, the certificates, the default settings and the absence of
 * private keys. Most tests use a fixture that loads the registry first; the folder logic is tested
 * on a box built by hand. Paths to the sources start at RUROVE_SOURCE_DIR, so that tree must be
 * present when the tests run.
 */
#include "pkg/config/boxes.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/config/brand.h"
#include "pkg/config/reader.h"

namespace config {
namespace {

// Binary mode keeps line endings as they are for the byte comparison. A file that cannot be opened
// gives an empty string, which then differs from any packed file that has content.
std::string sourceFile(const std::string& rel) {
  std::ifstream in(std::string(RUROVE_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Packed : public ::testing::Test {
 protected:
  // Loads the registry anew before each test; if that fails, the assertion keeps the test body
  // from running.
  void SetUp() override { ASSERT_TRUE(LoadBoxes()); }
};

TEST_F(Packed, RegistryHoldsTheBuildsBoxes) {
  EXPECT_EQ(Brand, RUROVE_BRAND);
  EXPECT_TRUE(Boxes.contains("default"));
  EXPECT_TRUE(Boxes.contains(Brand));
  EXPECT_TRUE(Boxes.contains(std::string(Brand) + "web"));
  // Compares addresses, not contents: both calls must reach the same box. Two misses would also
  // agree, on the shared empty box, which is why the name is checked first.
  EXPECT_EQ(&GetWebBox(Brand), &GetConfigBox(std::string(Brand) + "web"));
}

// Every edition's two boxes are packed, whichever the brand word reads.
const char* const kEditions[] = {"velmor", "pelorin"};

TEST_F(Packed, RegistryHoldsEveryEditionsBoxes) {
  std::vector<std::string> names;
  for (const auto& [name, box] : Boxes) names.push_back(name);
  // The map iterates in sorted order, so the expected list is sorted too. Equality also catches an
  // extra box, so adding an edition means changing this list and kEditions.
  EXPECT_EQ(names, (std::vector<std::string>{"default", "pelorin", "pelorinweb", "velmor", "velmorweb"}));
  for (const std::string edition : kEditions) {
    EXPECT_EQ(GetConfigBox(edition).Name(), edition);
    EXPECT_EQ(GetWebBox(edition).Name(), edition + "web");
    for (const char* file : {"conf/app.toml", "ssl/root.pem", "ssl/intermediate.pem"})
      EXPECT_TRUE(GetConfigBox(edition).Find(file)) << edition << "/" << file;
    const Box& web = GetWebBox(edition);
    for (const char* file :
         {"index.html", "api/index.html", "api/swagger.json", "api/swagger.docs.json", "api/swagger.base.json",
          "api/swagger.base.docs.json", "api/oauth2-redirect.html", "api/oauth2-redirect.js",
          "api/swagger-ui-bundle.js", "api/swagger-ui-standalone-preset.js", "api/swagger-ui.css",
          "api/favicon-32x32.png", "api/logo.svg", "api/login.js", "demo/index.html", "demo/app.js", "demo/logo.svg"})
      EXPECT_TRUE(web.Find(file)) << edition << "web/" << file;
    EXPECT_TRUE(web.IsFolder("api"));
    EXPECT_TRUE(web.IsFolder("demo"));
  }
}

// The BIO reads the caller's memory without copying it and is freed on return; the certificate
// owns its own data. Text that does not parse gives a null pointer, which the caller has to check.
std::unique_ptr<X509, decltype(&X509_free)> certificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

TEST_F(Packed, EachEditionsAuthorityIsARootAndItsIntermediate) {
  for (const std::string edition : kEditions) {
    auto root = certificate(*GetConfigBox(edition).Find("ssl/root.pem"));
    auto intermediate = certificate(*GetConfigBox(edition).Find("ssl/intermediate.pem"));
    ASSERT_TRUE(root && intermediate) << edition;
    EXPECT_EQ(X509_check_ca(root.get()), 1) << edition;
    EXPECT_EQ(X509_check_ca(intermediate.get()), 1) << edition;
    // This matches names and extensions only; the signature itself is checked by X509_verify with
    // the root's public key.
    EXPECT_EQ(X509_check_issued(root.get(), intermediate.get()), X509_V_OK) << edition;
    EXPECT_EQ(X509_verify(intermediate.get(), X509_get0_pubkey(root.get())), 1) << edition;
    // A path length of 0 lets the intermediate sign end certificates but no further authority. A
    // certificate without a limit would give -1.
    EXPECT_EQ(X509_get_pathlen(intermediate.get()), 0) << edition;
  }
}

TEST_F(Packed, FilesMatchTheirSources) {
  struct Case {
    std::string box;
    std::string file;
    std::string source;
  };
  // Rows built from this word follow the brand of the current build, while the last two rows name
  // a fixed edition. A web box draws on several source folders: the brand's own, the shared one
  // and the installed node modules.
  const std::string brand(Brand);
  const Case cases[] = {
      {"default", "conf/app.toml", "configs/default/conf/app.toml"},
      {brand, "conf/app.toml", "configs/" + brand + "/conf/app.toml"},
      {brand, "ssl/root.pem", "configs/" + brand + "/ssl/root.pem"},
      {brand, "ssl/intermediate.pem", "configs/" + brand + "/ssl/intermediate.pem"},
      {brand + "web", "index.html", "web/" + brand + "/index.html"},
      {brand + "web", "api/swagger.base.json", "web/" + brand + "/api/swagger.base.json"},
      {brand + "web", "demo/app.js", "web/shared/demo/app.js"},
      {brand + "web", "api/login.js", "web/shared/api/login.js"},
      {brand + "web", "api/swagger-ui-bundle.js", "web/node_modules/swagger-ui-dist/swagger-ui-bundle.js"},
      {"velmor", "conf/app.toml", "configs/velmor/conf/app.toml"},
      {"velmorweb", "api/index.html", "web/velmor/api/index.html"},
  };
  for (const auto& c : cases) {
    auto data = GetConfigBox(c.box).Find(c.file);
    ASSERT_TRUE(data) << c.box << "/" << c.file;
    // Compares the full contents, so a stale or altered packed copy fails.
    EXPECT_EQ(*data, sourceFile(c.source)) << c.box << "/" << c.file;
  }
}

TEST_F(Packed, DefaultBoxGivesTheBuiltInDefaults) {
  auto text = GetConfigBox("default").Find("conf/app.toml");
  ASSERT_TRUE(text);
  Reader reader;
  ASSERT_TRUE(reader.Merge(*text, "default"));
  std::string enable, address;
  ASSERT_TRUE(reader.Get("server.https.enable", &enable));
  ASSERT_TRUE(reader.Get("server.address", &address));
  EXPECT_EQ(enable, "true");
  EXPECT_EQ(address, "0.0.0.0");
  std::string token = "unset";
  // A key that is not set is no error: Get succeeds and its value is false, so the result and the
  // value are checked separately.
  auto found = reader.Get("server.token_key", &token);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(Packed, NoSecretIsPacked) {
  // The TLS fallback pair is made at first start and the CA key is a site setting.
  EXPECT_FALSE(GetConfigBox("default").Find("ssl/key.pem"));
  for (const auto& [box_name, packed] : Boxes) {
    const Box* box = &packed;
    for (auto name : box->Names()) {
      auto data = box->Find(name);
      ASSERT_TRUE(data);
      // The phrase is part of the PEM header of plain, encrypted and RSA or EC private keys alike,
      // so one search covers them.
      EXPECT_EQ(data->find("PRIVATE KEY"), std::string_view::npos) << box->Name() << "/" << name;
    }
  }
  Reader reader;
  // Only the brand's file is merged, so the check below speaks for that layer alone.
  ASSERT_TRUE(reader.Merge(*GetConfigBox(Brand).Find("conf/app.toml"), "brand"));
  std::string auth = "unset";
  auto found = reader.Get("ssl.authKey", &auth);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(Packed, LookupsThatMiss) {
  auto missing = GetConfigBox("default").Find("conf/nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "file \"conf/nope.toml\" not found in box \"default\"");
  // An unknown box name is not an error in itself: the empty box it gives simply fails to find the
  // file.
  EXPECT_FALSE(GetConfigBox("nosuchbox").Find("conf/app.toml"));
  EXPECT_TRUE(GetConfigBox("nosuchbox").Names().empty());
}

TEST(Box, ImpliedFolders) {
  Box box("web", {{"index.html", "a"}, {"api/index.html", "b"}, {"docs/assets/x.css", "c"}});
  EXPECT_TRUE(box.IsFolder(""));
  EXPECT_TRUE(box.IsFolder("api"));
  EXPECT_TRUE(box.IsFolder("docs"));
  EXPECT_TRUE(box.IsFolder("docs/assets"));
  EXPECT_FALSE(box.IsFolder("index.html"));
  // Folders match by whole name: "doc" is a prefix of "docs" but no folder. Likewise "api" is a
  // folder, yet Find does not give it as a file.
  EXPECT_FALSE(box.IsFolder("doc"));
  EXPECT_EQ(*box.Find("api/index.html"), "b");
  EXPECT_FALSE(box.Find("api"));
}

}  // namespace
}  // namespace config
