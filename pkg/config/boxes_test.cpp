#include "pkg/config/boxes.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/config/brand.h"
#include "pkg/config/reader.h"

namespace config {
namespace {

std::string sourceFile(const std::string& rel) {
  std::ifstream in(std::string(RUROVE_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Packed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadBoxes()); }
};

TEST_F(Packed, RegistryHoldsTheBuildsBoxes) {
  EXPECT_EQ(Brand, RUROVE_BRAND);
  EXPECT_TRUE(Boxes.contains("default"));
  EXPECT_TRUE(Boxes.contains(Brand));
  EXPECT_TRUE(Boxes.contains(std::string(Brand) + "web"));
  EXPECT_EQ(&GetWebBox(Brand), &GetConfigBox(std::string(Brand) + "web"));
}

TEST_F(Packed, FilesMatchTheirSources) {
  struct Case {
    std::string box;
    std::string file;
    std::string source;
  };
  const std::string brand(Brand);
  const Case cases[] = {
      {"default", "conf/app.toml", "configs/default/conf/app.toml"},
      {brand, "conf/app.toml", "configs/" + brand + "/conf/app.toml"},
      {brand, "ssl/root.pem", "configs/" + brand + "/ssl/root.pem"},
      {brand, "ssl/intermediate.pem", "configs/" + brand + "/ssl/intermediate.pem"},
      {brand + "web", "index.html", "web/" + brand + "/index.html"},
  };
  for (const auto& c : cases) {
    auto data = GetConfigBox(c.box).Find(c.file);
    ASSERT_TRUE(data) << c.box << "/" << c.file;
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
  auto found = reader.Get("server.token_key", &token);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(Packed, NoSecretIsPacked) {
  // The TLS fallback pair is made at first start and the CA key is a site setting.
  EXPECT_FALSE(GetConfigBox("default").Find("ssl/key.pem"));
  for (const Box* box : {&GetConfigBox("default"), &GetConfigBox(Brand), &GetWebBox(Brand)}) {
    for (auto name : box->Names()) {
      auto data = box->Find(name);
      ASSERT_TRUE(data);
      EXPECT_EQ(data->find("PRIVATE KEY"), std::string_view::npos) << box->Name() << "/" << name;
    }
  }
  Reader reader;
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
  EXPECT_FALSE(box.IsFolder("doc"));
  EXPECT_EQ(*box.Find("api/index.html"), "b");
  EXPECT_FALSE(box.Find("api"));
}

}  // namespace
}  // namespace config
