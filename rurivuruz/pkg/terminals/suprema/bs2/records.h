// The byte forms of the SDK's user, credential, operator and event records.
//
// Each record is written and read field by field at its offset, never through a packed struct
// laid over the bytes; the sizes are the SDK's and are checked at compile time. Numbers are in
// the machine's byte order, except a card number, which is big-endian. A text written into a
// fixed field is bounded by it, and the rest of the field is zero.
//
//   UserRecord user;
//   user.user_id = "17";
//   std::vector<std::uint8_t> bytes = EncodeUser(user);  // kUserSize bytes
//   UserRecord back = DecodeUser(bytes);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rurivuruz/pkg/terminals/suprema/bs2/sdk.h"

namespace rurivuruz::terminals::suprema::bs2 {

inline constexpr std::size_t kUserIdSize = 32;
inline constexpr std::size_t kUserHeaderSize = 48;
inline constexpr std::size_t kUserSettingSize = 12;
inline constexpr std::size_t kUserNameSize = 192;
inline constexpr std::size_t kUserPhotoSize = 4 + 16384;
inline constexpr std::size_t kPinHashSize = 32;
inline constexpr std::size_t kAccessGroups = 16;
// The fixed part of a user as EnrolUser takes it: header, setting, name, photo, PIN hash and
// access groups; the card and fingerprint arrays travel beside it.
inline constexpr std::size_t kUserSize =
    kUserHeaderSize + kUserSettingSize + kUserNameSize + kUserPhotoSize + kPinHashSize + 4 * kAccessGroups;

inline constexpr std::size_t kTemplateSize = 384;
inline constexpr std::size_t kFingerprintSize = 4 + 2 * kTemplateSize;
inline constexpr std::size_t kFingerprints = 10;
inline constexpr std::size_t kCardSize = 34;
inline constexpr std::size_t kCardDataSize = 32;
inline constexpr std::size_t kCards = 8;
inline constexpr std::size_t kOperatorSize = 36;
inline constexpr std::size_t kEventSize = 48;

static_assert(kUserHeaderSize == kUserIdSize + 1 + 1 + 2 + 1 + 1 + 1 + 1 + 4 + 4);
static_assert(kUserSettingSize == 4 + 4 + 1 + 1 + 1 + 1);
static_assert(kUserSize == 16736);
static_assert(kFingerprintSize == 772 && kFingerprints * kFingerprintSize == 7720);
static_assert(kCardSize == 1 + 1 + kCardDataSize && kCards * kCardSize == 272);
static_assert(kOperatorSize == kUserIdSize + 1 + 3);
static_assert(kEventSize == 4 + 4 + 4 + 32 + 2 + 1 + 1);
static_assert(sizeof(TnaConfig::tna_label) == kTnaLabels * kTnaLabelSize && kTnaLabels * kTnaLabelSize == 768);

using Bytes = std::vector<std::uint8_t>;
using PinHash = std::array<std::uint8_t, kPinHashSize>;
using Template = std::array<std::uint8_t, kTemplateSize>;

// The text of a zero-filled field: up to its first zero byte, or all of it.
std::string FieldText(std::span<const std::uint8_t> field);
// The text at the start of a field of size bytes, cut to it, the rest zero.
Bytes TextField(std::string_view text, std::size_t size);

// A user id field: the id in decimal, zero-filled ("0" and 31 zero bytes for user 0).
Bytes UserIdField(std::uint32_t id);
// count user id fields, one after another.
Bytes UserIdFields(std::span<const std::uint32_t> ids);
std::vector<std::string> DecodeUserIds(std::span<const std::uint8_t> bytes, std::uint32_t count);

struct UserRecord {
  std::string user_id;  // decimal text, at most kUserIdSize bytes
  std::uint8_t num_cards = 0;
  std::uint8_t num_fingers = 0;
  std::uint8_t finger_auth_mode = 0;
  std::uint8_t card_auth_mode = 0;
  std::uint8_t id_auth_mode = 0;
  std::string name;  // bytes of UTF-8, at most kUserNameSize
  PinHash pin{};
};
Bytes EncodeUser(const UserRecord& user);
// bytes holds kUserSize bytes.
UserRecord DecodeUser(std::span<const std::uint8_t> bytes);

struct FingerprintRecord {
  std::uint8_t index = 0;
  Template first{};
  Template second{};
};
// The array of kFingerprints records, the unused ones zero; at most kFingerprints given.
Bytes EncodeFingerprints(std::span<const FingerprintRecord> fingerprints);
std::vector<FingerprintRecord> DecodeFingerprints(std::span<const std::uint8_t> bytes, std::size_t count);

struct CardRecord {
  std::uint8_t type_c = 1;
  std::uint8_t size = kCardDataSize;
  std::uint64_t number = 0;  // the last 8 data bytes, most significant first; the 24 before are zero
};
// The array of kCards records, the unused ones zero; at most kCards given.
Bytes EncodeCards(std::span<const CardRecord> cards);
std::vector<CardRecord> DecodeCards(std::span<const std::uint8_t> bytes, std::size_t count);

struct OperatorRecord {
  std::string user_id;
  std::uint8_t level = 0;
};
Bytes EncodeOperators(std::span<const OperatorRecord> operators);
std::vector<OperatorRecord> DecodeOperators(std::span<const std::uint8_t> bytes, std::uint32_t count);

struct EventRecord {
  std::uint32_t id = 0;
  std::uint32_t date_time = 0;
  std::uint32_t device_id = 0;
  std::string info;  // begins with the user id, at most 32 bytes
  std::uint16_t event = 0;
  std::uint8_t param = 0;
};
Bytes EncodeEvents(std::span<const EventRecord> events);
std::vector<EventRecord> DecodeEvents(std::span<const std::uint8_t> bytes, std::uint32_t count);

}  // namespace rurivuruz::terminals::suprema::bs2
