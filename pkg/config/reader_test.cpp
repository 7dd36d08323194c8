/*
 * Exercises Reader through its public calls and the section decoders of settings.cpp. The Merge
 * tests stack small TOML texts and read one key back to see which layer won; the Decode tests
 * check conversions, error texts and what stays untouched. Most build their reader with layered,
 * which fails the test if a text doesn't merge.
 */
#include "pkg/config/reader.h"

#include <gtest/gtest.h>

#include "pkg/config/settings.h"

namespace config {
namespace {

// Merges each text in turn and returns the reader.
Reader layered(std::initializer_list<std::string_view> texts) {
  Reader reader;
  int n = 0;
  for (auto text : texts) {
    // Layers are named layer1, layer2 and so on, so a parse error in the test output shows which
    // text was at fault.
    auto merged = reader.Merge(text, "layer" + std::to_string(++n));
    EXPECT_TRUE(merged) << (merged ? "" : merged.error().text);
  }
  return reader;
}

// The placeholder survives when Get reports the key as absent, which keeps a missing key distinct
// from one that holds empty text.
std::string text(const Reader& reader, std::string_view key) {
  std::string out = "<absent>";
  auto got = reader.Get(key, &out);
  EXPECT_TRUE(got) << (got ? "" : got.error().text);
  return out;
}

TEST(Merge, LayerRules) {
  struct Case {
    const char* name;
    std::string_view earlier;
    std::string_view later;
    std::string_view key;
    std::string want;  // text form of the merged value
  };
  // Values are compared in their text form, so database.type = 2 is expected as "2". An empty
  // later text is a valid layer that changes nothing. The dropped cases expect the earlier value,
  // which shows that the type and not only the order decides.
  const Case cases[] = {
      {"same type replaces", "[server]\naddress = \"0.0.0.0\"", "[server]\naddress = \"10.0.0.1\"", "server.address",
       "10.0.0.1"},
      {"other type is dropped", "[server.http]\nenable = \"false\"", "[server.http]\nenable = true",
       "server.http.enable", "false"},
      {"quoted text replaces text", "[server.http]\nenable = \"false\"", "[server.http]\nenable = \"true\"",
       "server.http.enable", "true"},
      {"unquoted port is dropped", "[server.https]\nport = \"443\"", "[server.https]\nport = 8443", "server.https.port",
       "443"},
      {"key only in later layer is added", "[server]\naddress = \"a\"", "[server]\ncors = \"x\"", "server.cors", "x"},
      {"earlier keys stay", "[server]\naddress = \"a\"\nport = \"1\"", "[server]\nport = \"2\"", "server.address", "a"},
      {"keys match without case", "[server]\naddress = \"a\"", "[SERVER]\nADDRESS = \"b\"", "server.address", "b"},
      {"mixed-case key read in any case", "[vendor]\nvendorMainFolder = \"Kelda\"", "", "VENDOR.VENDORMAINFOLDER",
       "Kelda"},
      {"tables merge at every depth", "[a.b.c]\nx = \"1\"\ny = \"2\"", "[a.b.c]\ny = \"3\"", "a.b.c.x", "1"},
      {"text cannot replace a table", "[a.b]\nx = \"1\"", "[a]\nb = \"flat\"", "a.b.x", "1"},
      {"integer cannot replace text", "[database]\nport = \"3306\"", "[database]\nport = 3307", "database.port",
       "3306"},
      {"integer replaces integer", "[database]\ntype = 1", "[database]\ntype = 2", "database.type", "2"},
  };
  for (const auto& c : cases) {
    Reader reader = layered({c.earlier, c.later});
    EXPECT_EQ(text(reader, c.key), c.want) << c.name;
  }
}

// If lists were merged by element, "file" would still be in the result.
TEST(Merge, ListIsReplacedWhole) {
  Reader reader = layered({"[log]\nmode = [\"file\", \"console\"]", "[log]\nmode = [\"console\"]"});
  std::vector<std::string> mode;
  ASSERT_TRUE(reader.Get("log.mode", &mode));
  EXPECT_EQ(mode, std::vector<std::string>{"console"});
}

// One layer holds both a clashing key and a good one: `enable` is refused and reported, while
// `port` next to it still moves from "80" to "8080". A clash therefore doesn't cancel the rest of
// its layer.
TEST(Merge, DroppedKeysAreReported) {
  Reader reader = layered({"[server.http]\nenable = \"false\"\nport = \"80\""});
  auto dropped = reader.Merge("[server.http]\nenable = true\nport = \"8080\"", "site");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 1u);
  EXPECT_EQ((*dropped)[0], "server.http.enable: a boolean cannot replace text");
  EXPECT_EQ(text(reader, "server.http.port"), "8080");
}

TEST(Merge, ParseErrorChangesNothing) {
  Reader reader = layered({"[server]\naddress = \"a\""});
  auto merged = reader.Merge("[server\naddress = \"b\"", "broken.toml");
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().text.find("broken.toml: line 1"), std::string::npos) << merged.error().text;
  EXPECT_EQ(text(reader, "server.address"), "a");
}

// The end of the expected text is the C library's wording for a missing file, so it depends on the
// platform.
TEST(Merge, MissingFileNamesTheOpenFailure) {
  Reader reader;
  auto merged = reader.MergeFile("/nonexistent/app.toml");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text, "open /nonexistent/app.toml: No such file or directory");
}

TEST(Decode, Conversions) {
  struct Case {
    std::string_view value;  // TOML value of the key
    bool ok;
    bool want;
  };
  // Spelling matters inside quotes: "TRUE" and "False" are accepted, "tRUE" and "yes" are not. For
  // rows that must fail, `want` isn't compared.
  const Case bools[] = {
      {"true", true, true},      {"false", true, false},     {"\"true\"", true, true}, {"\"False\"", true, false},
      {"\"1\"", true, true},     {"\"0\"", true, false},     {"\"t\"", true, true},    {"\"F\"", true, false},
      {"\"TRUE\"", true, true},  {"\"\"", true, false},      {"1", true, true},        {"0", true, false},
      {"\"yes\"", false, false}, {"\"tRUE\"", false, false}, {"[true]", false, false},
  };
  for (const auto& c : bools) {
    Reader reader = layered({"[s]\nk = " + std::string(c.value)});
    // Starts as the opposite of the expected value, so a decode that reports success without
    // writing anything is caught.
    bool out = !c.want;
    const Field fields[] = {{"k", &out}};
    auto decoded = reader.Decode("s", fields);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.value;
    }
  }
}

TEST(Decode, Numbers) {
  struct Case {
    std::string_view value;
    bool ok;
    std::uint32_t want;
  };
  // 4294967295 is the largest unsigned 32-bit value and 4294967296 the first that overflows.
  // Negative numbers fail both as text and as integers, and empty text reads as 0.
  const Case cases[] = {
      {"\"3306\"", true, 3306},     {"3306", true, 3306}, {"\"\"", true, 0}, {"\"4294967295\"", true, 4294967295u},
      {"\"4294967296\"", false, 0}, {"\"-1\"", false, 0}, {"-1", false, 0},  {"\"33o6\"", false, 0},
  };
  for (const auto& c : cases) {
    Reader reader = layered({"[database]\nport = " + std::string(c.value)});
    // No row expects 7, so a port left unwritten shows up as a mismatch.
    std::uint32_t port = 7;
    const Field fields[] = {{"port", &port}};
    auto decoded = reader.Decode("database", fields);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(port, c.want) << c.value;
    }
  }
}

// Covers an integer read as text, a single text read as a list of one, and a list that mixes text
// and a number.
TEST(Decode, TextAndLists) {
  Reader reader = layered({"[s]\nport = 8080\nmode = \"console\"\nmodes = [\"file\", 2]"});
  std::string port;
  std::vector<std::string> mode, modes;
  const Field fields[] = {{"port", &port}, {"mode", &mode}, {"modes", &modes}};
  ASSERT_TRUE(reader.Decode("s", fields));
  EXPECT_EQ(port, "8080");
  EXPECT_EQ(mode, std::vector<std::string>{"console"});
  EXPECT_EQ(modes, (std::vector<std::string>{"file", "2"}));
}

// Two levels of absence: the vendor section is missing altogether, while the server section exists
// but has no https.port. Values set beforehand must survive both.
TEST(Decode, AbsentSectionAndKeysLeaveTheRecord) {
  Reader reader = layered({"[server]\naddress = \"a\""});
  VendorSettings vendor;
  vendor.vendor = "kept";
  ASSERT_TRUE(Decode(reader, vendor));
  EXPECT_EQ(vendor.vendor, "kept");

  ServerSettings server;
  server.https.port = "kept";
  ASSERT_TRUE(Decode(reader, server));
  EXPECT_EQ(server.address, "a");
  EXPECT_EQ(server.https.port, "kept");
}

// The key in the message is relative to the section, so "server." is not part of it.
TEST(Decode, FailureNamesTheKey) {
  Reader reader = layered({"[server.http]\nenable = \"maybe\""});
  ServerSettings server;
  auto decoded = Decode(reader, server);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "cannot decode \"http.enable\": text \"maybe\" is not a boolean");
}

}  // namespace
}  // namespace config
