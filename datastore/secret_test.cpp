/*
 * Tests sealing, key derivation, key files and the process-wide key through the public functions
 * of the datastore. The SecretKey tests build keys of their own, from settings or from files in a
 * temporary folder, and compare what one key seals with what the same or another key opens. The
 * ProcessKey test works on global state, so it clears the key at its start and end and its steps
 * depend on their order.
 */
#include "datastore/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fixtures/tempdir.h"

namespace datastore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Masks off the file type bits, leaving permissions to compare with values such as 0600. It uses
// EXPECT because ASSERT returns without a value and so cannot stand in a function that returns
// one.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// For settings that must work: the expectation reports the error text, and the key is then taken
// from the result without a further check.
SecretKey key_from(std::string_view setting) {
  auto k = SecretKey::FromSetting(setting);
  EXPECT_TRUE(k) << k.error().text;
  return *k;
}

TEST(SecretKey, SealedTextsOpenToWhatWasSealedAndShowNothingOfIt) {
  const SecretKey key = key_from("a long installation secret");
  // The cases include an empty text, multi-byte characters and a nul in the middle. That last one
  // needs its explicit length of 10, or the string would end at "nul".
  for (std::string plain :
       {std::string(), std::string("s3cret"), std::string("p&ss<w>rd\"\\"), std::string("clé ☃ \xF0\x9F\x94\x91"),
        std::string(1000, 'x'), std::string("nul\0inside", 10)}) {
    SCOPED_TRACE(plain);
    auto sealed = key.Seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().text;
    EXPECT_TRUE(IsSealed(*sealed));
    EXPECT_THAT(*sealed, MatchesRegex("aes256gcm:[A-Za-z0-9+/]+=*"));
    // An empty text is contained in every string, and a very short one could turn up in the base64
    // by chance, so only longer ones are looked for.
    if (plain.size() > 3) {
      EXPECT_THAT(*sealed, Not(HasSubstr(plain)));
    }
    auto opened = key.Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce every time: the same password never seals to the same text.
  EXPECT_NE(*key.Seal("same"), *key.Seal("same"));
}

TEST(SecretKey, AnotherKeyADamagedTextOrAClearTextDoesNotOpen) {
  const SecretKey key = key_from("one");
  const std::string sealed = *key.Seal("s3cret");

  std::string flipped = sealed;
  // "s3cret" seals to 10 + 48 = 58 characters, so index 34 is changed. That is base64 digit 24,
  // which holds the first bits of byte 18, where the tag begins. The text stays valid base64 and
  // fails only at the tag check. Choosing between A and B ensures that the character really
  // changes.
  flipped[flipped.size() / 2 + 5] = flipped[flipped.size() / 2 + 5] == 'A' ? 'B' : 'A';
  // The cut text keeps 10 base64 digits, far too few for nonce and tag. In the stray bits case the
  // 34 bytes leave one over, so the last digit before "==" carries 2 bits of data and 4 that must
  // be zero; B has the value 1 and sets one of those.
  const struct {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"another key", sealed, "does not open"},
      {"one character changed", flipped, "does not open"},
      {"cut short", sealed.substr(0, 20), "damaged"},
      {"stray bits in the last digit", sealed.substr(0, sealed.size() - 3) + "B==", "damaged"},
      {"not base64", std::string(kSealedPrefix) + "!!!!", "damaged"},
      {"clear text", "s3cret", "not sealed"},
  };
  const SecretKey other = key_from("two");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first case uses the other key; the rest must fail under the very key that sealed
    // the text.
    auto r = std::string_view(c.name) == "another key" ? other.Open(c.text) : key.Open(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Conversion);
    EXPECT_THAT(r.error().text, HasSubstr(c.why));
  }
}

TEST(SecretKey, TheSameSettingGivesTheSameKeyAndAnEmptyOneIsRefused) {
  // Two separately derived keys stand for two servers with the same setting.
  const std::string sealed = *key_from("shared by every server").Seal("pw");
  auto opened = key_from("shared by every server").Open(sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, "pw");
  EXPECT_FALSE(SecretKey::FromSetting(""));
}

// The check value tells keys apart, and is no text of the key's setting.
TEST(SecretKey, TheCheckValueIsTheSameForTheSameKeyOnly) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / "secret.key";
  auto from_file = SecretKey::FromFile(file);
  ASSERT_TRUE(from_file) << from_file.error().text;
  const std::string shared = *key_from("shared by every server").Check();
  // The 32 bytes of an HMAC-SHA256 always make 43 base64 digits and one padding sign.
  EXPECT_THAT(shared, MatchesRegex("hmac-sha256:[A-Za-z0-9+/]{43}="));
  EXPECT_EQ(*key_from("shared by every server").Check(), shared);
  EXPECT_NE(*key_from("another server's").Check(), shared);
  const std::string of_file = *from_file->Check();
  // The file exists by now, so this reads the key back, and an equal check value shows that it is
  // the same key.
  EXPECT_EQ(*SecretKey::FromFile(file)->Check(), of_file);
  EXPECT_NE(of_file, shared);
  EXPECT_THAT(shared, Not(HasSubstr("shared")));
}

TEST(SecretKey, AKeyFileIsCreatedOnceForItsOwnerOnlyAndReadAfterwards) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / "data" / "secret.key";  // the folder is made too
  auto first = SecretKey::FromFile(file);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_THAT(fixtures::ReadFile(file), MatchesRegex("[0-9a-f]{64}\n"));
  const std::string text = fixtures::ReadFile(file);

  auto again = SecretKey::FromFile(file);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(fixtures::ReadFile(file), text);  // not replaced
  // Sealing with the first key and opening with the second proves that they are equal without
  // access to the key bytes.
  auto opened = again->Open(*first->Seal("pw"));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, "pw");
  // Nothing but the key file is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(SecretKey, AKeyFileOthersCanReadOrThatHoldsNoKeyIsRefused) {
  fixtures::TempDir dir;
  const fs::path open_file = dir.path() / "open.key";
  // Creates a valid key with mode 0600, so the permissions changed next are the only reason for
  // the refusal.
  ASSERT_TRUE(SecretKey::FromFile(open_file));
  fs::permissions(open_file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto r = SecretKey::FromFile(open_file);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("mode 0644"));

  const fs::path bad = dir.path() / "bad.key";
  { std::ofstream(bad) << "not a key\n"; }
  // Set to 0600 so that the file passes the mode check and is refused for its content.
  fs::permissions(bad, fs::perms::owner_read | fs::perms::owner_write);
  r = SecretKey::FromFile(bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("does not hold a key"));

  const fs::path link = dir.path() / "link.key";
  fs::create_symlink(bad, link);
  EXPECT_FALSE(SecretKey::FromFile(link));
}

TEST(ProcessKey, TheSettingWinsTheFileServesWithoutItAndWithoutAnyKeyNothingIsSealed) {
  // The key belongs to the whole process, so one left by an earlier test would make the first
  // expectation fail.
  ClearSecretKey();
  auto none = SealSecret("pw");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text, HasSubstr("no secret key is set"));
  EXPECT_EQ(*OpenSecret("clear"), "clear");  // a clear text reads as stored

  fixtures::TempDir dir;
  const fs::path file = dir.path() / "secret.key";
  ASSERT_TRUE(SetSecretKey("the setting", file));
  // With a setting given, the key file is not consulted, so it is not created either.
  EXPECT_FALSE(fs::exists(file));
  const std::string by_setting = *SealSecret("pw");
  EXPECT_EQ(*key_from("the setting").Open(by_setting), "pw");

  ASSERT_TRUE(SetSecretKey("", file));
  EXPECT_TRUE(fs::exists(file));
  const std::string by_file = *SealSecret("pw");
  EXPECT_EQ(*SecretKey::FromFile(file)->Open(by_file), "pw");
  // The key from the file has replaced the one from the setting, so what the latter sealed no
  // longer opens.
  EXPECT_FALSE(OpenSecret(by_setting));  // another key

  // A failed set keeps the key in force.
  fs::permissions(file, fs::perms::owner_read | fs::perms::others_read);
  // The mode is now 0404: the owner can still open the file, and the read bit for others gets it
  // refused.
  auto failed = SetSecretKey("", file);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, StartsWith("cannot set the secret key: "));
  // Opens only if the key read from the file earlier is still in place after the failed call.
  EXPECT_EQ(*OpenSecret(by_file), "pw");
  ClearSecretKey();
}

}  // namespace
}  // namespace datastore
