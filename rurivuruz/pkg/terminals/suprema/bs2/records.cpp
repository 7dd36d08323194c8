/*
 * Turns the SDK's fixed-layout records into plain structs and back. Two cursors do the byte work:
 * Writer fills a buffer that the encoder has already sized and zeroed, and Reader walks received
 * bytes; both check the bounds before they advance. Array decoders go through DecodeArray, which
 * hands each record its own slice. No offset is stored anywhere, so an encoder and its decoder
 * must step through the same widths in the same order, skipped fields included.
 */
#include "rurivuruz/pkg/terminals/suprema/bs2/records.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace rurivuruz::terminals::suprema::bs2 {
namespace {

// Writes fields one after another into a zeroed record.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  // The argument's type sets the width written: a std::uint8_t takes one byte, while a plain int
  // would take four and shift every later field. The copy through memcpy also works at unaligned
  // offsets.
  template <class Number>
  Writer& Put(Number value) {
    std::memcpy(Take(sizeof value).data(), &value, sizeof value);
    return *this;
  }
  // Bytes at the start of a field of size bytes, never past it.
  Writer& Field(std::span<const std::uint8_t> bytes, std::size_t size) {
    std::span<std::uint8_t> field = Take(size);
    // Longer input is cut without an error and shorter input leaves the zeros behind it; the
    // cursor has moved by the full size either way.
    std::copy_n(bytes.begin(), std::min(bytes.size(), size), field.begin());
    return *this;
  }
  // Leaves the bytes as they are, so a skipped field is zero only because the buffer started
  // zeroed.
  Writer& Skip(std::size_t size) {
    Take(size);
    return *this;
  }
  std::size_t written() const { return pos_; }

 private:
  std::span<std::uint8_t> Take(std::size_t size) {
    // A logic_error, since the encoders size their own buffers and an overrun means that sizes and
    // fields disagree. Reader throws out_of_range instead, as its length comes from the input.
    if (pos_ + size > out_.size()) throw std::logic_error("record field past the record's end");
    std::span<std::uint8_t> field = out_.subspan(pos_, size);
    pos_ += size;
    return field;
  }

  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// Reads fields one after another.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  template <class Number>
  Number Get() {
    Number value;
    std::memcpy(&value, Take(sizeof value).data(), sizeof value);
    return value;
  }
  // A view into the input, not a copy, so it must not outlive those bytes.
  std::span<const std::uint8_t> Field(std::size_t size) { return Take(size); }
  void Skip(std::size_t size) { Take(size); }
  std::size_t read() const { return pos_; }

 private:
  std::span<const std::uint8_t> Take(std::size_t size) {
    if (pos_ + size > in_.size()) throw std::out_of_range("record shorter than its fields");
    std::span<const std::uint8_t> field = in_.subspan(pos_, size);
    pos_ += size;
    return field;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// count records of size bytes from bytes, each read by read.
template <class Record, class Read>
std::vector<Record> DecodeArray(std::span<const std::uint8_t> bytes, std::size_t count, std::size_t size, Read read) {
  // Dividing avoids the overflow that count * size could have. With 100 bytes and 48-byte records,
  // 100 / 48 is 2: a count of 3 throws, a count of 2 leaves the last 4 bytes unread.
  if (count > bytes.size() / size) throw std::out_of_range("array shorter than its count");
  std::vector<Record> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) records.push_back(read(bytes.subspan(i * size, size)));
  return records;
}

}  // namespace

std::string FieldText(std::span<const std::uint8_t> field) {
  // Without a zero byte the search ends at field.end(), so a completely filled field needs no
  // terminator.
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

Bytes TextField(std::string_view text, std::size_t size) {
  Bytes field(size);
  Writer(field).Field(AsBytes(text), size);
  return field;
}

// The longest id, 4294967295, has 10 digits and is never cut.
Bytes UserIdField(std::uint32_t id) { return TextField(std::to_string(id), kUserIdSize); }

Bytes UserIdFields(std::span<const std::uint32_t> ids) {
  Bytes bytes(ids.size() * kUserIdSize);
  Writer out(bytes);
  // The temporary field lives until the end of this statement, long enough for the copy.
  for (std::uint32_t id : ids) out.Field(UserIdField(id), kUserIdSize);
  return bytes;
}

std::vector<std::string> DecodeUserIds(std::span<const std::uint8_t> bytes, std::uint32_t count) {
  return DecodeArray<std::string>(bytes, count, kUserIdSize, FieldText);
}

Bytes EncodeUser(const UserRecord& user) {
  Bytes bytes(kUserSize);
  Writer out(bytes);
  // Header: userID, formatVersion, flag, version, numCards, numFingers, numFaces, reserved2,
  // authGroupID, faceChecksum.
  out.Field(AsBytes(user.user_id), kUserIdSize).Skip(1 + 1 + 2).Put(user.num_cards).Put(user.num_fingers);
  // Completes the 48-byte header: 32 + 4 + 2 + 10.
  out.Skip(1 + 1 + 4 + 4);
  // Setting: startTime, endTime, the three auth modes, securityLevel.
  out.Skip(4 + 4).Put(user.finger_auth_mode).Put(user.card_auth_mode).Put(user.id_auth_mode).Skip(1);
  out.Field(AsBytes(user.name), kUserNameSize);
  out.Skip(kUserPhotoSize);
  out.Field(user.pin, kPinHashSize);
  // Writes nothing, but makes the bounds check cover the whole record: fields that outgrow
  // kUserSize throw here.
  out.Skip(4 * kAccessGroups);
  return bytes;
}

UserRecord DecodeUser(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  UserRecord user;
  user.user_id = FieldText(in.Field(kUserIdSize));
  in.Skip(1 + 1 + 2);
  user.num_cards = in.Get<std::uint8_t>();
  user.num_fingers = in.Get<std::uint8_t>();
  // Passes the rest of the header and both times of the setting in one step, from offset 38 to 56.
  in.Skip(1 + 1 + 4 + 4 + 4 + 4);
  user.finger_auth_mode = in.Get<std::uint8_t>();
  user.card_auth_mode = in.Get<std::uint8_t>();
  user.id_auth_mode = in.Get<std::uint8_t>();
  in.Skip(1);
  user.name = FieldText(in.Field(kUserNameSize));
  in.Skip(kUserPhotoSize);
  std::ranges::copy(in.Field(kPinHashSize), user.pin.begin());
  // Makes input that lacks only part of the access groups throw as well.
  in.Skip(4 * kAccessGroups);
  return user;
}

Bytes EncodeFingerprints(std::span<const FingerprintRecord> fingerprints) {
  Bytes bytes(kFingerprints * kFingerprintSize);
  Writer out(bytes);
  // first() requires a count within the span, hence the min; records past the tenth are dropped.
  for (const FingerprintRecord& f : fingerprints.first(std::min(fingerprints.size(), kFingerprints))) {
    out.Put(f.index).Skip(1 + 2).Field(f.first, kTemplateSize).Field(f.second, kTemplateSize);
  }
  return bytes;
}

// count should cover just the used records, because an unused, all-zero slot would decode as a
// fingerprint with index 0.
std::vector<FingerprintRecord> DecodeFingerprints(std::span<const std::uint8_t> bytes, std::size_t count) {
  return DecodeArray<FingerprintRecord>(bytes, count, kFingerprintSize, [](std::span<const std::uint8_t> record) {
    Reader in(record);
    FingerprintRecord f;
    f.index = in.Get<std::uint8_t>();
    in.Skip(1 + 2);
    std::ranges::copy(in.Field(kTemplateSize), f.first.begin());
    std::ranges::copy(in.Field(kTemplateSize), f.second.begin());
    return f;
  });
}

Bytes EncodeCards(std::span<const CardRecord> cards) {
  Bytes bytes(kCards * kCardSize);
  Writer out(bytes);
  for (const CardRecord& card : cards.first(std::min(cards.size(), kCards))) {
    std::array<std::uint8_t, 8> number{};
    // The shift runs from 56 down to 0, so number 258 becomes six zero bytes, then 1 and 2.
    for (std::size_t i = 0; i < number.size(); ++i) number[i] = static_cast<std::uint8_t>(card.number >> (56 - 8 * i));
    out.Put(card.type_c).Put(card.size).Skip(kCardDataSize - number.size()).Field(number, number.size());
  }
  return bytes;
}

std::vector<CardRecord> DecodeCards(std::span<const std::uint8_t> bytes, std::size_t count) {
  return DecodeArray<CardRecord>(bytes, count, kCardSize, [](std::span<const std::uint8_t> record) {
    Reader in(record);
    CardRecord card;
    card.type_c = in.Get<std::uint8_t>();
    card.size = in.Get<std::uint8_t>();
    in.Skip(kCardDataSize - 8);
    card.number = 0;
    // Each byte pushes the earlier ones up by eight bits: a final 1 and 2 give 1, then 1 * 256 + 2
    // = 258.
    for (std::uint8_t byte : in.Field(8)) card.number = card.number << 8 | byte;
    return card;
  });
}

// Unlike the card and fingerprint arrays, this one has no fixed length: no operators give no
// bytes.
Bytes EncodeOperators(std::span<const OperatorRecord> operators) {
  Bytes bytes(operators.size() * kOperatorSize);
  Writer out(bytes);
  for (const OperatorRecord& o : operators) out.Field(AsBytes(o.user_id), kUserIdSize).Put(o.level).Skip(3);
  return bytes;
}

std::vector<OperatorRecord> DecodeOperators(std::span<const std::uint8_t> bytes, std::uint32_t count) {
  return DecodeArray<OperatorRecord>(bytes, count, kOperatorSize, [](std::span<const std::uint8_t> record) {
    Reader in(record);
    OperatorRecord o;
    o.user_id = FieldText(in.Field(kUserIdSize));
    o.level = in.Get<std::uint8_t>();
    // The three padding bytes need no skip, since DecodeArray starts the next record at its own
    // offset.
    return o;
  });
}

Bytes EncodeEvents(std::span<const EventRecord> events) {
  Bytes bytes(events.size() * kEventSize);
  Writer out(bytes);
  for (const EventRecord& e : events) {
    out.Put(e.id).Put(e.date_time).Put(e.device_id).Field(AsBytes(e.info), 32);
    // The event code goes least significant byte first, whatever the machine's order.
    out.Put(static_cast<std::uint8_t>(e.event & 0xff)).Put(static_cast<std::uint8_t>(e.event >> 8));
    // The skipped byte brings the record to 48: 12 + 32 + 2 + 1 + 1.
    out.Put(e.param).Skip(1);
  }
  return bytes;
}

std::vector<EventRecord> DecodeEvents(std::span<const std::uint8_t> bytes, std::uint32_t count) {
  return DecodeArray<EventRecord>(bytes, count, kEventSize, [](std::span<const std::uint8_t> record) {
    Reader in(record);
    EventRecord e;
    e.id = in.Get<std::uint32_t>();
    e.date_time = in.Get<std::uint32_t>();
    e.device_id = in.Get<std::uint32_t>();
    e.info = FieldText(in.Field(32));
    // Read in a statement of its own because the operands of | have no fixed evaluation order.
    // Bytes 0x02 and 0x10 give 0x1002.
    const auto low = in.Get<std::uint8_t>();
    e.event = static_cast<std::uint16_t>(in.Get<std::uint8_t>() << 8 | low);
    e.param = in.Get<std::uint8_t>();
    return e;
  });
}

}  // namespace rurivuruz::terminals::suprema::bs2
