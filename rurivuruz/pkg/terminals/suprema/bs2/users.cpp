// The user operations of a BioStar 2 terminal: enrolment with the operator list, and removal.
#include <openssl/crypto.h>

#include <set>
#include <string>
#include <vector>

#include "internal/pkg/text/text.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/records.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/result_code.h"
#include "rurivuruz/pkg/terminals/suprema/bs2/terminal.h"

namespace rurivuruz::terminals::suprema::bs2 {
namespace {

using plugins::Error;
using plugins::Result;
using plugins::Status;

// Room for two templates in one text: with 384 bytes a template, 768 bytes. FingerprintFrom splits
// such a text over the two slots.
constexpr std::size_t kMaxSupremaTemplate = 2 * kTemplateSize;
// The entries of authSchedule a terminal must have on for its users to identify.
constexpr std::size_t kAuthScheduleEntries[] = {0, 2, 9};
// Written to the finger, card and id modes alike of each user SetUsers enrols.
constexpr std::uint8_t kAnyAuthMode = 255;
// Admin levels other than USER all enter the operator list at this one level, so differences
// between them do not reach the terminal.
constexpr std::uint8_t kOperatorLevel = 1;

// A user checked against the device's bounds, ready to be enrolled.
struct Prepared {
  // Points into the caller's list, as pins does, so a Prepared must not outlive that list.
  const rm::User* user = nullptr;
  std::vector<FingerprintRecord> fingerprints;
  std::vector<CardRecord> cards;
  // The default PIN tags, in order.
  std::vector<const std::string*> pins;
};

// Fills a fixed-size template from the front: shorter bytes leave zeros at the end, longer ones
// are cut. The 116 bytes left of a 500-byte text are followed by 268 zeros.
Template TemplateFrom(std::string_view bytes) {
  Template out{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

// Both template slots of one fingerprint record.
FingerprintRecord FingerprintFrom(const rm::Fingerprint& fingerprint) {
  FingerprintRecord record;
  record.index = static_cast<std::uint8_t>(fingerprint.finger());
  const std::string_view bytes = fingerprint.template_();
  record.first = TemplateFrom(bytes);
  // A 768-byte SUPREMA text gives bytes 0 to 383 to the first slot and 384 to 767 to the second.
  // One of exactly 384 bytes, or one of another algorithm whatever its length, puts the same
  // template in both.
  if (fingerprint.algorithm() == rm::SUPREMA && bytes.size() > kTemplateSize) {
    record.second = TemplateFrom(bytes.substr(kTemplateSize));
  } else {
    record.second = record.first;
  }
  return record;
}

// The bounds are checked for every user before anything is written to the terminal, so a list
// that does not fit is refused whole.
Result<Prepared> Prepare(const rm::User& user) {
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(Error("user " + std::to_string(user.id()) + ": " + why));
  };
  Prepared prepared;
  prepared.user = &user;
  const auto& fingerprints = user.credentials().fingerprints();
  if (static_cast<std::size_t>(fingerprints.size()) > kFingerprints) {
    return refuse(std::to_string(fingerprints.size()) + " fingerprints, a terminal holds at most " +
                  std::to_string(kFingerprints));
  }
  for (const rm::Fingerprint& fingerprint : fingerprints) {
    const std::size_t size = fingerprint.template_().size();
    // The size is checked for SUPREMA alone; templates of other algorithms are padded or cut by
    // TemplateFrom.
    if (fingerprint.algorithm() == rm::SUPREMA && (size < kTemplateSize || size > kMaxSupremaTemplate)) {
      return refuse("a SUPREMA template of " + std::to_string(size) + " bytes, not " + std::to_string(kTemplateSize) +
                    " to " + std::to_string(kMaxSupremaTemplate));
    }
    prepared.fingerprints.push_back(FingerprintFrom(fingerprint));
  }
  for (const rm::Tag& tag : user.credentials().tags()) {
    // A tag that is not a default one is passed over before its number is parsed, so it can
    // neither fail the list nor count towards the card limit.
    if (!tag.default_()) continue;
    if (tag.type() == rm::CARD) {
      auto number = ParseUnsigned(tag.number());
      if (!number)
        return std::unexpected(
            Error::Wrap("user " + std::to_string(user.id()) + ": could parse card number", number.error()));
      // Only the number is set; the record's other fields keep their defaults.
      CardRecord card;
      card.number = *number;
      prepared.cards.push_back(card);
    } else if (tag.type() == rm::PIN) {
      // A pointer and not a copy, so that no second plain PIN lies in memory that nothing wipes.
      prepared.pins.push_back(&tag.number());
    }
  }
  // Counted after the loop, since the limit is on default cards and not on tags: ten card tags
  // with eight default ones pass.
  if (prepared.cards.size() > kCards) {
    return refuse(std::to_string(prepared.cards.size()) + " default cards, a terminal holds at most " +
                  std::to_string(kCards));
  }
  return prepared;
}

// Wipes a secret copy when it goes, on every path.
template <class Buffer>
struct Wiped {
  // Declare the wiper after its buffer: it is then destroyed first, while the buffer still exists.
  // OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimised away.
  Buffer& buffer;
  ~Wiped() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

}  // namespace

// Checks the list, reconnects, switches on the authentication schedule, reads the operator list,
// enrols user by user and last changes the operators in at most two calls. A failing SDK call
// returns at once and undoes nothing: if the third user fails, the first two stay enrolled and the
// operator list is as it was.
Status Terminal::SetUsers(const std::vector<rm::User>& users) {
  Trace("SetUsers");
  std::lock_guard lock(mu_);
  // An empty list succeeds without a connection, even when the terminal cannot be reached.
  if (users.empty()) return {};
  std::vector<Prepared> prepared;
  for (const rm::User& user : users) {
    auto checked = Prepare(user);
    if (!checked) return std::unexpected(Error::Wrap("could not SetUsers", checked.error()));
    prepared.push_back(std::move(*checked));
  }
  if (auto connected = ReconnectFor("SetUsers"); !connected) return connected;

  // Read, changed and written back, so that the settings not touched here keep the terminal's
  // values.
  AuthConfig auth;
  if (const std::int32_t r = sdk().GetAuthConfig(context(), iid_, &auth); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not GetAuthConfig", r));
  }
  for (std::size_t entry : kAuthScheduleEntries) auth.auth_schedule[entry] = 1;
  if (const std::int32_t r = sdk().SetAuthConfig(context(), iid_, auth); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not SetAuthConfig", r));
  }

  std::set<std::uint32_t> operators;
  {
    // The block ends the life of the SDK's list as soon as its ids are copied, before enrolment
    // starts.
    Held levels;
    if (const std::int32_t r = sdk().GetAllAuthOperatorLevelEx(context(), iid_, &levels); r != kSdkSuccess) {
      return std::unexpected(SdkFailure("could not GetAllAuthOperatorLevelEx", r));
    }
    // A null list is handed to the decoder with a length of zero bytes.
    const auto* bytes = static_cast<const std::uint8_t*>(levels.get());
    for (const OperatorRecord& level :
         DecodeOperators({bytes, bytes == nullptr ? 0 : levels.count() * kOperatorSize}, levels.count())) {
      // Taken as id 0 and not parsed: an empty text is no decimal integer and would fail the whole
      // call.
      if (level.user_id.empty()) {
        operators.insert(0);
        continue;
      }
      auto id = ParseInteger(level.user_id);
      if (!id)
        return std::unexpected(Error("could not create userID from auth: " + id.error().text() + ")", id.error()));
      operators.insert(static_cast<std::uint32_t>(*id));
    }
  }

  // Only changes are collected. With operator 5 on the terminal, user 5 at level USER is a removal
  // and user 7 above it an addition; an operator that stays one is in neither list. Operators not
  // among the given users are left alone.
  std::vector<std::uint32_t> removals;
  std::vector<std::uint32_t> additions;
  for (const Prepared& one : prepared) {
    const rm::User& user = *one.user;
    UserRecord record;
    record.user_id = std::to_string(user.id());
    record.name = text::CutUtf8(user.name(), kUserNameSize);
    // The counts fit 8 bits because Prepare allows no more than 10 fingerprints and 8 cards.
    record.num_fingers = static_cast<std::uint8_t>(one.fingerprints.size());
    record.num_cards = static_cast<std::uint8_t>(one.cards.size());
    Wiped<PinHash> wipe_record_pin{record.pin};
    // The record has one PIN, so with several default PINs the last one's hash stays. Without one
    // the record keeps its initial pin.
    for (const std::string* pin : one.pins) {
      std::string text = *pin;
      Wiped<std::string> wipe_text{text};
      PinHash hash{};
      Wiped<PinHash> wipe_hash{hash};
      if (const std::int32_t r = sdk().MakePinCode(context(), text.c_str(), hash); r != kSdkSuccess) {
        return std::unexpected(SdkFailure("could not create pin", r));
      }
      record.pin = hash;
    }
    const bool is_operator = operators.contains(user.id());
    if (is_operator && user.admin_level() == rm::USER) removals.push_back(user.id());
    if (!is_operator && user.admin_level() != rm::USER) additions.push_back(user.id());
    record.finger_auth_mode = record.card_auth_mode = record.id_auth_mode = kAnyAuthMode;

    // The encoded user carries the PIN hash as well, so it is wiped like the record.
    Bytes blob = EncodeUser(record);
    Wiped<Bytes> wipe_blob{blob};
    const Bytes fingers = one.fingerprints.empty() ? Bytes() : EncodeFingerprints(one.fingerprints);
    const Bytes cards = one.cards.empty() ? Bytes() : EncodeCards(one.cards);
    // Cards come before fingerprints here. Users without either pass empty buffers, matching the
    // zero counts in the record.
    const UserBlob user_blob{blob, cards, fingers};
    // One user a call, so a failure stops the list at that user.
    if (const std::int32_t r = sdk().EnrolUser(context(), iid_, {&user_blob, 1}, 1, 1); r != kSdkSuccess) {
      return std::unexpected(SdkFailure("could not EnrolUser", r));
    }
  }

  if (!removals.empty()) {
    const Bytes ids = UserIdFields(removals);
    const auto count = static_cast<std::uint32_t>(removals.size());
    if (const std::int32_t r = sdk().RemoveAuthOperatorLevelEx(context(), iid_, ids, count); r != kSdkSuccess) {
      return std::unexpected(SdkFailure("could not BS2_RemoveAuthOperatorLevelEx", r));
    }
  }
  // Runs after the enrolment loop, so the users named here are already on the terminal.
  if (!additions.empty()) {
    std::vector<OperatorRecord> levels;
    for (std::uint32_t id : additions) levels.push_back({std::to_string(id), kOperatorLevel});
    const Bytes records = EncodeOperators(levels);
    const auto count = static_cast<std::uint32_t>(levels.size());
    if (const std::int32_t r = sdk().SetAuthOperatorLevelEx(context(), iid_, records, count); r != kSdkSuccess) {
      return std::unexpected(SdkFailure("could not BS2_SetAuthOperatorLevelEx", r));
    }
  }
  return {};
}

// Removes users only: no call here changes the operator list.
Status Terminal::DeleteUsers() {
  Trace("DeleteUsers");
  std::lock_guard lock(mu_);
  if (auto connected = ReconnectFor("DeleteUsers"); !connected) return connected;
  if (const std::int32_t r = sdk().RemoveAllUser(context(), iid_); r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not RemoveAllUser", r));
  }
  return {};
}

Status Terminal::DeleteUser(const UserIds& ids) {
  Trace("DeleteUser");
  std::lock_guard lock(mu_);
  // No ids means nothing to remove, so the terminal is not contacted.
  if (ids.empty()) return {};
  if (auto connected = ReconnectFor("DeleteUsers"); !connected) return connected;
  const Bytes fields = UserIdFields(ids);
  if (const std::int32_t r = sdk().RemoveUser(context(), iid_, fields, static_cast<std::uint32_t>(ids.size()));
      r != kSdkSuccess) {
    return std::unexpected(SdkFailure("could not RemoveUser", r));
  }
  return {};
}

}  // namespace rurivuruz::terminals::suprema::bs2
