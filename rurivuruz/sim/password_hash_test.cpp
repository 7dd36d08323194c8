/*
 * Tests hashing and checking of passwords against a known hash, with changed work factors, with a
 * pace and with damaged stored forms. The work factor and the pace belong to the process, so a
 * test that changes one sets it back at its end; otherwise the tests after it would run with the
 * changed value.
 */
#include "rurivuruz/sim/password_hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Made with Python's hashlib.pbkdf2_hmac("sha256", b"correct horse", b"0123456789abcdef", 1000),
// an implementation independent of ours.
const std::string kKnown = "pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=";

TEST(SimPasswordHash, ChecksAgainstAnIndependentHash) {
  EXPECT_TRUE(sim::CheckPassword("correct horse", kKnown));
  EXPECT_FALSE(sim::CheckPassword("correct horsf", kKnown));
  // A trailing space counts: the text is hashed as given, without trimming.
  EXPECT_FALSE(sim::CheckPassword("correct horse ", kKnown));
}

TEST(SimPasswordHash, NewHashesAreSaltedAndCarryTheirWorkFactor) {
  const std::string a = sim::HashPassword("s3cret");
  // rfind from position 0 can match at the start alone, so this tests the prefix without searching
  // the rest.
  EXPECT_EQ(a.rfind("pbkdf2-sha256$" + std::to_string(sim::kPbkdf2Iterations) + "$", 0), 0u) << a;
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_TRUE(sim::CheckPassword("s3cret", a));
  EXPECT_FALSE(sim::CheckPassword("S3cret", a));
  const std::string b = sim::HashPassword("s3cret", 1000);
  // Password and count are the same in both, so a new salt is what makes the forms differ.
  EXPECT_NE(b, sim::HashPassword("s3cret", 1000)) << "the same password gave the same salt";
  EXPECT_TRUE(sim::CheckPassword("s3cret", b));
}

// The process's work factor is what new hashes take without one of their own; hashes made before
// a change still match.
TEST(SimPasswordHash, TheProcessWorkFactorAppliesToNewHashesOnly) {
  // Made with the default count and checked again after the process has gone down to 1000: the
  // check must read the count from the form.
  const std::string before = sim::HashPassword("s3cret");
  sim::SetPbkdf2Iterations(1000);
  const std::string cheap = sim::HashPassword("s3cret");
  EXPECT_EQ(sim::Pbkdf2Iterations(), 1000);
  EXPECT_EQ(cheap.rfind("pbkdf2-sha256$1000$", 0), 0u) << cheap;
  EXPECT_TRUE(sim::CheckPassword("s3cret", cheap));
  EXPECT_TRUE(sim::CheckPassword("s3cret", before));
  // The last value lies above the limit of 10,000,000, the other two below the least count of 1.
  for (const int refused : {0, -1, 99999999}) EXPECT_ANY_THROW(sim::SetPbkdf2Iterations(refused)) << refused;
  EXPECT_EQ(sim::Pbkdf2Iterations(), 1000);
  sim::SetPbkdf2Iterations(sim::kPbkdf2Iterations);
  EXPECT_EQ(sim::HashPassword("s3cret").rfind("pbkdf2-sha256$" + std::to_string(sim::kPbkdf2Iterations) + "$", 0), 0u);
}

// A pace makes every hash and check take at least that long, and changes nothing of what they
// answer; a wrong password waits as long as a right one.
TEST(SimPasswordHash, APaceIsTheLeastTimeOfEveryHashAndCheck) {
  using namespace std::chrono;
  // Made before the pace is set and with few iterations, so that the 60 ms measured below come
  // from the pace and not from the work.
  const std::string cheap = sim::HashPassword("s3cret", 1000);
  sim::SetHashPace(milliseconds(60));
  struct Case {
    const char* what;
    bool (*run)(const std::string&);
    bool answer;
  };
  const Case cases[] = {
      {"a right check", [](const std::string& h) { return sim::CheckPassword("s3cret", h); }, true},
      {"a wrong check", [](const std::string& h) { return sim::CheckPassword("S3cret", h); }, false},
      {"a hash", [](const std::string&) { return sim::CheckPassword("again", sim::HashPassword("again", 1000)); },
       true},
  };
  for (const Case& c : cases) {
    const auto start = steady_clock::now();
    EXPECT_EQ(c.run(cheap), c.answer) << c.what;
    EXPECT_GE(steady_clock::now() - start, milliseconds(60)) << c.what;
  }
  EXPECT_ANY_THROW(sim::SetHashPace(milliseconds(-1)));
  // The refused negative value must leave the earlier pace in place.
  EXPECT_EQ(sim::HashPace(), milliseconds(60));
  sim::SetHashPace(milliseconds(0));
  EXPECT_EQ(sim::HashPace(), milliseconds(0));
}

TEST(SimPasswordHash, EmptyAndMalformedNeverMatch) {
  EXPECT_EQ(sim::HashPassword(""), "");
  EXPECT_FALSE(sim::CheckPassword("", kKnown));
  EXPECT_FALSE(sim::CheckPassword("", ""));
  EXPECT_FALSE(sim::CheckPassword("correct horse", ""));
  // The salt holds 16 bytes and the hash 32. Dropping four characters of the salt leaves valid
  // base64 of 13 bytes, and the first 40 characters of the hash give 30 bytes, so these two rows
  // fail on length and not on decoding.
  const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg==", hash = "cBg8D2DungRB9k76szThf5ehfyBz991ay6PT8Srwk4M=";
  for (const std::string& stored : std::vector<std::string>{
           "pbkdf2-sha1$1000$" + salt + "$" + hash,              // another scheme
           "pbkdf2-sha256$0$" + salt + "$" + hash,               // no work
           "pbkdf2-sha256$99999999$" + salt + "$" + hash,        // beyond any setting: damage
           "pbkdf2-sha256$1e3$" + salt + "$" + hash,             // not a count
           "pbkdf2-sha256$1000$" + salt.substr(4) + "$" + hash,  // short salt
           "pbkdf2-sha256$1000$" + salt + "$" + hash.substr(0, 40),
           "pbkdf2-sha256$1000$" + salt + "$!!!!" + hash.substr(4),
           "pbkdf2-sha256$1000$" + salt,
           "correct horse",
       }) {
    EXPECT_FALSE(sim::CheckPassword("correct horse", stored)) << stored;
  }
}

}  // namespace
