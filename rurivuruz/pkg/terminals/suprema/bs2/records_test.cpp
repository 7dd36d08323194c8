// The SDK's record layouts against bytes written out by hand, field by field at the offsets the
// device reads them from: encoding gives exactly those bytes, and those bytes decode to the
// fields. The simulated device decodes with the driver's own code, so only a fixed picture of
// the bytes shows a field that both put in the same wrong place.
#include "rurivuruz/pkg/terminals/suprema/bs2/records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace rurivuruz::terminals::suprema::bs2 {
namespace {

// Bytes of a record being drawn: size zero bytes, then fields set at their offsets.
class Drawing {
 public:
  explicit Drawing(std::size_t size) : bytes_(size, 0) {}
  Drawing& At(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) bytes_.at(offset++) = b;
    return *this;
  }
  Drawing& Text(std::size_t offset, const std::string& text) {
    for (char c : text) bytes_.at(offset++) = static_cast<std::uint8_t>(c);
    return *this;
  }
  Drawing& Fill(std::size_t offset, std::size_t size, std::uint8_t value) {
    for (std::size_t i = 0; i < size; ++i) bytes_.at(offset + i) = value;
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Equal bytes, or where the first difference is.
::testing::AssertionResult SameBytes(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i])
      return ::testing::AssertionFailure() << "offset " << i << ": " << int{got[i]} << ", not " << int{want[i]};
  }
  return ::testing::AssertionSuccess();
}

class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    // Numbers other than the event code are in the machine's order; the drawings are
    // little-endian.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "drawn for a little-endian machine";
  }
};

// User: header 0..47, setting 48..59, name 60..251, photo 252..16639 (size, then data), PIN
// hash 16640..16671, access groups 16672..16735.
TEST_F(Layout, User) {
  PinHash pin{};
  for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<std::uint8_t>(0xA0 + i);
  UserRecord user;
  user.user_id = "4294967295";
  user.num_cards = 2;
  user.num_fingers = 3;
  user.finger_auth_mode = 251;
  user.card_auth_mode = 252;
  user.id_auth_mode = 253;
  user.name = std::string(191, 'n') + "z";
  user.pin = pin;

  Drawing drawn(16736);
  drawn
      .Text(0, "4294967295")  // userID, 32 bytes
      .At(36, {2})            // numCards, after formatVersion (32), flag (33), version (34..35)
      .At(37, {3})            // numFingers
      .At(56, {251})          // fingerAuthMode, after startTime (48..51) and endTime (52..55)
      .At(57, {252})          // cardAuthMode
      .At(58, {253})          // idAuthMode
      .Text(60, std::string(191, 'n') + "z");
  for (std::size_t i = 0; i < pin.size(); ++i) drawn.At(16640 + i, {pin[i]});
  EXPECT_TRUE(SameBytes(EncodeUser(user), drawn.bytes()));

  // What the driver leaves at zero may come filled from elsewhere: it is not read as the fields.
  drawn
      .At(32, {9})                  // formatVersion
      .At(33, {9})                  // flag
      .At(34, {9, 9})               // version
      .At(38, {9})                  // numFaces
      .At(39, {9})                  // reserved2
      .At(40, {9, 9, 9, 9})         // authGroupID
      .At(44, {9, 9, 9, 9})         // faceChecksum
      .At(48, {9, 9, 9, 9})         // startTime
      .At(52, {9, 9, 9, 9})         // endTime
      .At(59, {9})                  // securityLevel
      .At(252, {0x00, 0x40, 0, 0})  // photo size, 16384
      .Fill(256, 16384, 0x77)       // photo data
      .Fill(16672, 64, 0x55);       // access groups
  const UserRecord back = DecodeUser(drawn.bytes());
  EXPECT_EQ(back.user_id, "4294967295");
  EXPECT_EQ(back.num_cards, 2);
  EXPECT_EQ(back.num_fingers, 3);
  EXPECT_EQ(back.finger_auth_mode, 251);
  EXPECT_EQ(back.card_auth_mode, 252);
  EXPECT_EQ(back.id_auth_mode, 253);
  EXPECT_EQ(back.name, std::string(191, 'n') + "z");
  EXPECT_EQ(back.pin, pin);

  // A 32-character id and a 192-byte name fill their fields without a closing zero.
  user.user_id = std::string(32, '7');
  user.name = std::string(192, 'm');
  const Bytes full = EncodeUser(user);
  EXPECT_EQ(DecodeUser(full).user_id, std::string(32, '7'));
  EXPECT_EQ(DecodeUser(full).name, std::string(192, 'm'));
  EXPECT_EQ(full[32], 0);
  EXPECT_EQ(full[252], 0);
}

// Fingerprint: index 0, flag 1, reserved 2..3, two templates 4..387 and 388..771; ten records.
TEST_F(Layout, Fingerprints) {
  FingerprintRecord first, second;
  first.index = 2;
  second.index = 10;
  for (std::size_t i = 0; i < kTemplateSize; ++i) {
    first.first[i] = static_cast<std::uint8_t>(1 + i % 200);
    first.second[i] = static_cast<std::uint8_t>(201 + i % 50);
    second.first[i] = 0x11;
    second.second[i] = 0x22;
  }
  Drawing drawn(7720);
  drawn.At(0, {2}).At(772, {10}).Fill(772 + 4, 384, 0x11).Fill(772 + 388, 384, 0x22);
  for (std::size_t i = 0; i < kTemplateSize; ++i) {
    drawn.At(4 + i, {static_cast<std::uint8_t>(1 + i % 200)});
    drawn.At(388 + i, {static_cast<std::uint8_t>(201 + i % 50)});
  }
  const FingerprintRecord both[] = {first, second};
  EXPECT_TRUE(SameBytes(EncodeFingerprints(both), drawn.bytes()));

  drawn.At(1, {9}).At(2, {9, 9}).At(773, {9});  // flag and reserved are not read
  const auto back = DecodeFingerprints(drawn.bytes(), 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].index, 2);
  EXPECT_EQ(back[0].first, first.first);
  EXPECT_EQ(back[0].second, first.second);
  EXPECT_EQ(back[1].index, 10);
  EXPECT_EQ(back[1].first, second.first);
  EXPECT_EQ(back[1].second, second.second);
}

// Card: typeC 0, size 1, data 2..33 (24 zero bytes, then the number most significant byte
// first); eight records.
TEST_F(Layout, Cards) {
  CardRecord small, large;
  small.number = 12345;
  large.number = 0x0102030405060708;
  Drawing drawn(272);
  drawn.At(0, {1, 32}).At(26, {0, 0, 0, 0, 0, 0, 0x30, 0x39});
  drawn.At(34, {1, 32}).At(34 + 26, {1, 2, 3, 4, 5, 6, 7, 8});
  const CardRecord both[] = {small, large};
  EXPECT_TRUE(SameBytes(EncodeCards(both), drawn.bytes()));

  const auto back = DecodeCards(drawn.bytes(), 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].type_c, 1);
  EXPECT_EQ(back[0].size, 32);
  EXPECT_EQ(back[0].number, 12345u);
  EXPECT_EQ(back[1].number, 0x0102030405060708u);
}

// Operator level: userID 0..31, level 32, reserved 33..35; user id lists: 32 bytes each.
TEST_F(Layout, OperatorsAndUserIds) {
  const OperatorRecord operators[] = {{"5", 1}, {"123456", 2}};
  Drawing drawn(72);
  drawn.Text(0, "5").At(32, {1}).Text(36, "123456").At(68, {2});
  EXPECT_TRUE(SameBytes(EncodeOperators(operators), drawn.bytes()));

  drawn.At(33, {9, 9, 9});  // reserved is not read
  const auto back = DecodeOperators(drawn.bytes(), 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].user_id, "5");
  EXPECT_EQ(back[0].level, 1);
  EXPECT_EQ(back[1].user_id, "123456");
  EXPECT_EQ(back[1].level, 2);

  const std::uint32_t ids[] = {0, 4294967295u};
  Drawing listed(64);
  listed.Text(0, "0").Text(32, "4294967295");
  EXPECT_TRUE(SameBytes(UserIdFields(ids), listed.bytes()));
  EXPECT_EQ(DecodeUserIds(listed.bytes(), 2), (std::vector<std::string>{"0", "4294967295"}));
}

// Event: id 0..3, dateTime 4..7, deviceID 8..11, info 12..43, event 44..45 (least significant
// byte first), param 46, 47 unused.
TEST_F(Layout, Events) {
  EventRecord event;
  event.id = 0x01020304;
  event.date_time = 1705316400;  // 0x65A51030
  event.device_id = 541000001;   // 0x203F0141
  event.info = "1234";
  event.event = 0x1300;
  event.param = 7;
  EventRecord full_info = event;
  full_info.info = std::string(32, '9');
  Drawing drawn(96);
  drawn.At(0, {0x04, 0x03, 0x02, 0x01})
      .At(4, {0x30, 0x10, 0xA5, 0x65})
      .At(8, {0x41, 0x01, 0x3F, 0x20})
      .Text(12, "1234")
      .At(44, {0x00, 0x13})
      .At(46, {7});
  drawn.At(48, {0x04, 0x03, 0x02, 0x01})
      .At(52, {0x30, 0x10, 0xA5, 0x65})
      .At(56, {0x41, 0x01, 0x3F, 0x20})
      .Text(60, std::string(32, '9'))
      .At(92, {0x00, 0x13})
      .At(94, {7});
  const EventRecord both[] = {event, full_info};
  EXPECT_TRUE(SameBytes(EncodeEvents(both), drawn.bytes()));

  drawn.At(47, {9});  // the unused byte is not read
  const auto back = DecodeEvents(drawn.bytes(), 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id, 0x01020304u);
  EXPECT_EQ(back[0].date_time, 1705316400u);
  EXPECT_EQ(back[0].device_id, 541000001u);
  EXPECT_EQ(back[0].info, "1234");
  EXPECT_EQ(back[0].event, 0x1300);
  EXPECT_EQ(back[0].param, 7);
  EXPECT_EQ(back[1].info, std::string(32, '9'));
  EXPECT_EQ(back[1].event, 0x1300);
}

}  // namespace
}  // namespace rurivuruz::terminals::suprema::bs2
