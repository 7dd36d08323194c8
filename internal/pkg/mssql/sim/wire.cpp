/*
 * Translates between TDS bytes and the simulator's messages and values. ReadMessage joins packets
 * into one payload, which a Reader walks with bounds checks; the Put functions append tokens to a
 * Writer, whose bytes WriteMessage cuts into packets again. Dates and times are held as seconds
 * since 1970-01-01 and converted here to and from the day counts of the wire types. What
 * PutColumns declares for a type fixes how PutRow must encode its values, so the two have to
 * change together. Malformed input throws WireError.
 */
#include "internal/pkg/mssql/sim/wire.h"

#include <bit>
#include <cstring>

#include "internal/pkg/text/text.h"

namespace mssql::sim {
namespace {

constexpr std::int64_t kDaysOneTo1970 = 719162;  // 0001-01-01 .. 1970-01-01
// 70 years of 365 days make 25550, and the 17 leap days from 1904 to 1968 make 25567; 1900 had
// none.
constexpr std::int64_t kDays1900To1970 = 25567;
// 64 MiB, applied both to a joined message and to a single chunked value.
constexpr std::size_t kMaxMessage = 64u << 20;  // what one request may hold
constexpr std::uint64_t kPlpNull = ~std::uint64_t{0};

// C++ division rounds towards zero, which would put times before 1970 on the wrong day. For -1 and
// 86400 the quotient is 0 and the correction makes it -1; -86400 divides evenly and stays -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Needs one to eight bytes, as the sign test shifts by the size less one bit. The bytes FE FF give
// 0xFFFE, whose top bit is set, so the upper bits are filled and the result is -2. Eight bytes
// need no filling, and a shift by 64 would be undefined.
std::int64_t ReadLittle(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
  if (b.size() < 8 && (v >> (b.size() * 8 - 1)) != 0) v |= ~std::uint64_t{0} << (b.size() * 8);  // sign
  return static_cast<std::int64_t>(v);
}

// For times, day counts and raw bit patterns, where a set top bit is part of the number and not a
// sign.
std::uint64_t ReadUnsigned(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

// Low byte first, keeping just the given number of bytes: -2 in four bytes is FE FF FF FF.
void PutLittle(Writer& w, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) w.U8(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Partially length-prefixed form of (max) types: total length, chunks, a zero chunk.
std::optional<std::string> ReadPlp(Reader& r) {
  // The total is used only to recognise NULL. The chunks decide the length, so a client may send a
  // total that it does not know exactly.
  const std::uint64_t total = r.U64();
  if (total == kPlpNull) return std::nullopt;
  std::string out;
  for (;;) {
    const std::uint32_t n = r.U32();
    if (n == 0) break;
    out += r.Bytes(n);
    if (out.size() > kMaxMessage) throw WireError("value too long");
  }
  return out;
}

// NULL is the marker alone, without a closing chunk. The text abc is an 8-byte 3, a 4-byte 3, the
// three bytes and a 4-byte 0. Empty bytes skip the data chunk, because a chunk of length 0 is the
// end mark.
void PutPlp(Writer& w, const SqlValue& v, std::string_view bytes) {
  if (v.null) {
    w.U64(kPlpNull);
    return;
  }
  w.U64(bytes.size());
  if (!bytes.empty()) {
    w.U32(static_cast<std::uint32_t>(bytes.size()));
    w.Bytes(bytes);
  }
  w.U32(0);
}

std::string Utf16Bytes(std::string_view utf8) {
  Writer w;
  w.Ucs2(utf8);
  return std::move(w.out());
}

std::string FromUtf16Bytes(std::string_view b) {
  // Halving an odd size would silently lose the last byte.
  if (b.size() % 2 != 0) throw WireError("odd length of UTF-16 text");
  Reader r(b);
  return r.Ucs2(b.size() / 2);
}

// Time of day in units of 10^-scale seconds and a date in days, as datetime2 and date hold them.
std::int64_t TimeSeconds(std::string_view time_bytes, int scale) {
  // Dividing by ten once per digit of scale drops the fraction: at scale 7 half a second past noon
  // is 432005000000 units and becomes 43200.
  std::uint64_t units = ReadUnsigned(time_bytes);
  for (int i = 0; i < scale; ++i) units /= 10;
  return static_cast<std::int64_t>(units);
}

}  // namespace

// Returns nothing when the header of the first packet cannot be read, which callers take as the
// client leaving. A close further inside a message throws.
std::optional<Message> ReadMessage(Link& link) {
  Message m;
  bool first = true;
  for (;;) {
    char h[kHeaderSize];
    if (!link.Read(h, kHeaderSize)) {
      if (first) return std::nullopt;
      throw WireError("connection closed inside a message");
    }
    const auto type = static_cast<std::uint8_t>(h[0]);
    const auto status = static_cast<std::uint8_t>(h[1]);
    const std::size_t length = (static_cast<unsigned char>(h[2]) << 8) | static_cast<unsigned char>(h[3]);
    // The length includes the header. A smaller one would make the subtraction below wrap round to
    // a huge size.
    if (length < kHeaderSize || length > kMaxPacketSize + 1) throw WireError("bad packet length");
    if (first) {
      m.type = type;
    } else if (type != m.type) {
      throw WireError("packet type changed inside a message");
    }
    first = false;
    const std::size_t at = m.payload.size();
    m.payload.resize(at + length - kHeaderSize);
    if (!link.Read(m.payload.data() + at, length - kHeaderSize)) throw WireError("connection closed inside a packet");
    if (m.payload.size() > kMaxMessage) throw WireError("message too long");
    // The lowest status bit marks the last packet of the message.
    if ((status & 0x01) != 0) return m;
  }
}

bool WriteMessage(Link& link, std::uint8_t type, std::string_view payload, std::size_t packet_size) {
  const std::size_t room = packet_size - kHeaderSize;
  // Numbers the packets from 1 and wraps from 255 to 0, as the field is one byte.
  std::uint8_t number = 1;
  std::string wire;
  // Runs at least once, so an empty payload still goes out as one packet marked as last. With
  // 4096-byte packets and an 8-byte header, 5000 bytes are sent as 4088 and 912; exactly 4088
  // bytes fill one packet, with no empty one behind it.
  do {
    const std::size_t n = std::min(room, payload.size());
    const bool last = n == payload.size();
    const std::size_t length = n + kHeaderSize;
    const char h[kHeaderSize] = {static_cast<char>(type),
                                 static_cast<char>(last ? 0x01 : 0x00),
                                 static_cast<char>(length >> 8),
                                 static_cast<char>(length & 0xFF),
                                 0,
                                 0,
                                 static_cast<char>(number++),
                                 0};
    wire.append(h, kHeaderSize);
    wire.append(payload.substr(0, n));
    payload.remove_prefix(n);
  } while (!payload.empty());
  return link.Write(wire);
}

std::uint8_t Reader::U8() { return static_cast<std::uint8_t>(Bytes(1)[0]); }
std::uint16_t Reader::U16() { return static_cast<std::uint16_t>(ReadUnsigned(Bytes(2))); }
std::uint16_t Reader::U16BigEndian() {
  auto b = Bytes(2);
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]));
}
std::uint32_t Reader::U32() { return static_cast<std::uint32_t>(ReadUnsigned(Bytes(4))); }
std::uint64_t Reader::U64() { return ReadUnsigned(Bytes(8)); }

// The other reads go through here, so this one check guards them all. Comparing with what is left
// avoids an addition that could overflow. The result is a view into the payload and must not
// outlive it.
std::string_view Reader::Bytes(std::size_t n) {
  if (n > left()) throw WireError("message ends early");
  auto b = data_.substr(at_, n);
  at_ += n;
  return b;
}

// n counts UTF-16 units, so a character outside the basic plane takes two of them.
std::string Reader::Ucs2(std::size_t n) {
  auto b = Bytes(n * 2);
  std::u16string w(n, u'\0');
  for (std::size_t i = 0; i < n; ++i) {
    w[i] =
        static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) | (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  }
  return text::Utf16ToUtf8(w);
}

void Reader::Seek(std::size_t at) {
  // The end itself is allowed: it leaves an empty rest, and only the next read would throw.
  if (at > data_.size()) throw WireError("offset beyond the message");
  at_ = at;
}

void Writer::U16(std::uint16_t v) { PutLittle(*this, v, 2); }
void Writer::U16BigEndian(std::uint16_t v) {
  U8(static_cast<std::uint8_t>(v >> 8));
  U8(static_cast<std::uint8_t>(v));
}
void Writer::U32(std::uint32_t v) { PutLittle(*this, v, 4); }
void Writer::U64(std::uint64_t v) { PutLittle(*this, v, 8); }

void Writer::Ucs2(std::string_view utf8) {
  for (char16_t c : text::Utf8ToUtf16(utf8)) U16(c);
}
// The count is in UTF-16 units and fits one byte, so 255 units are the limit. "Ab" is written as
// 02 41 00 62 00.
void Writer::BVarChar(std::string_view utf8) {
  const auto w = text::Utf8ToUtf16(utf8);
  U8(static_cast<std::uint8_t>(w.size()));
  for (char16_t c : w) U16(c);
}
void Writer::UsVarChar(std::string_view utf8) {
  const auto w = text::Utf8ToUtf16(utf8);
  U16(static_cast<std::uint16_t>(w.size()));
  for (char16_t c : w) U16(c);
}

std::string_view TypeName(SqlType t) {
  switch (t) {
    case SqlType::kInt: return "int";
    case SqlType::kBigInt: return "bigint";
    case SqlType::kBit: return "bit";
    case SqlType::kFloat: return "float";
    case SqlType::kNVarChar: return "nvarchar";
    case SqlType::kVarBinary: return "varbinary";
    case SqlType::kDateTime2: return "datetime2";
    case SqlType::kDate: return "date";
    case SqlType::kDateTime: return "datetime";
  }
  return "?";
}

// Second 0 is day 719162, and second -1 falls on day 719161, thanks to the rounding down.
std::int64_t DaysFromCivilOne(std::int64_t secs) { return FloorDiv(secs, 86400) + kDaysOneTo1970; }
std::int64_t SecondsFromCivilOneDays(std::int64_t days) { return (days - kDaysOneTo1970) * 86400; }

// Reads one type description and the value behind it, leaving the reader at the next parameter.
// For NULL the type is still set, so the catalogue and the recorder see what the client declared.
SqlValue ReadTypedValue(Reader& r) {
  const std::uint8_t type = r.U8();
  SqlValue v;
  switch (type) {
    case 0x26: {  // INTN
      const std::uint8_t max = r.U8();
      // The declared size, not the size of the value, chooses the type, so a NULL declared with 8
      // bytes is still a bigint.
      v.type = max == 8 ? SqlType::kBigInt : SqlType::kInt;
      const std::uint8_t n = r.U8();
      if (n != 0) v = SqlValue::Int(v.type, ReadLittle(r.Bytes(n)));
      return v;
    }
    // One-byte integers are unsigned in SQL Server, so 200 stays 200.
    case 0x30: return SqlValue::Int(SqlType::kInt, static_cast<std::uint8_t>(r.U8()));  // INT1
    case 0x34: return SqlValue::Int(SqlType::kInt, ReadLittle(r.Bytes(2)));             // INT2
    case 0x38: return SqlValue::Int(SqlType::kInt, ReadLittle(r.Bytes(4)));             // INT4
    case 0x7F: return SqlValue::Int(SqlType::kBigInt, ReadLittle(r.Bytes(8)));          // INT8
    case 0x32: return SqlValue::Int(SqlType::kBit, r.U8() != 0);                        // BIT
    case 0x68: {                                                                        // BITN
      r.U8();
      v.type = SqlType::kBit;
      if (r.U8() != 0) v = SqlValue::Int(SqlType::kBit, r.U8() != 0);
      return v;
    }
    case 0x3E:    // FLT8
    case 0x6D: {  // FLTN
      std::uint8_t n = 8;
      if (type == 0x6D) {
        r.U8();
        n = r.U8();
      }
      v.type = SqlType::kFloat;
      if (n == 8) {
        v.null = false;
        v.f = std::bit_cast<double>(static_cast<std::uint64_t>(ReadUnsigned(r.Bytes(8))));
      } else if (n == 4) {
        v.null = false;
        v.f = std::bit_cast<float>(static_cast<std::uint32_t>(ReadUnsigned(r.Bytes(4))));
      }
      return v;
    }
    case 0x6F: {  // DATETIMN
      r.U8();
      v.type = SqlType::kDateTime;
      const std::uint8_t n = r.U8();
      if (n == 8) {
        const std::int64_t days = static_cast<std::int32_t>(r.U32());
        const std::uint32_t ticks = r.U32();
        // Days count from 1900 and may be negative; ticks are 1/300 of a second, and the fraction
        // is dropped. Day 25568 with 18000 ticks is 86400 + 60, one minute past midnight on
        // 1970-01-02.
        v = SqlValue::Time(SqlType::kDateTime, (days - kDays1900To1970) * 86400 + ticks / 300);
      } else if (n == 4) {
        const std::int64_t days = r.U16();
        const std::int64_t minutes = r.U16();
        v = SqlValue::Time(SqlType::kDateTime, (days - kDays1900To1970) * 86400 + minutes * 60);
      }
      return v;
    }
    case 0x28: {  // DATEN
      v.type = SqlType::kDate;
      const std::uint8_t n = r.U8();
      // ReadLittle extends the sign of three bytes, and the mask takes that back, since day counts
      // are unsigned.
      if (n == 3) v = SqlValue::Time(SqlType::kDate, SecondsFromCivilOneDays(ReadLittle(r.Bytes(3)) & 0xFFFFFF));
      return v;
    }
    case 0x2A: {  // DATETIME2N
      const int scale = r.U8();
      if (scale > 7) throw WireError("bad datetime2 scale");
      v.type = SqlType::kDateTime2;
      v.scale = scale;
      const std::uint8_t n = r.U8();
      if (n == 0) return v;
      // Three bytes of time are the least, and three of date follow. The check also keeps n - 3
      // from going below that.
      if (n < 6) throw WireError("bad datetime2 length");
      const std::int64_t secs = TimeSeconds(r.Bytes(n - 3), scale);
      const std::int64_t days = static_cast<std::int64_t>(ReadUnsigned(r.Bytes(3)));
      v = SqlValue::Time(SqlType::kDateTime2, SecondsFromCivilOneDays(days) + secs);
      // The assignment above replaced the whole value, so the scale has to be set again.
      v.scale = scale;
      return v;
    }
    case 0xE7:    // NVARCHAR
    case 0xEF:    // NCHAR
    case 0xA7:    // BIGVARCHAR
    case 0xAF:    // BIGCHAR
    case 0xA5:    // BIGVARBINARY
    case 0xAD: {  // BIGBINARY
      const bool binary = type == 0xA5 || type == 0xAD;
      const bool wide = type == 0xE7 || type == 0xEF;
      const std::uint16_t max = r.U16();
      if (!binary) r.Skip(5);  // collation
      std::optional<std::string> bytes;
      // A declared size of 0xFFFF means that the value comes in chunks. Otherwise a two-byte
      // length follows, and there 0xFFFF stands for NULL.
      if (max == 0xFFFF) {
        bytes = ReadPlp(r);
      } else if (const std::uint16_t n = r.U16(); n != 0xFFFF) {
        bytes = std::string(r.Bytes(n));
      }
      v.type = binary ? SqlType::kVarBinary : SqlType::kNVarChar;
      if (bytes) {
        v.null = false;
        // Only the N types carry UTF-16; the bytes of the others are taken over unchanged.
        v.s = wide ? FromUtf16Bytes(*bytes) : std::move(*bytes);
      }
      return v;
    }
    case 0x63:    // NTEXT
    case 0x23:    // TEXT
    case 0x22: {  // IMAGE
      r.U32();
      if (type != 0x22) r.Skip(5);
      v.type = type == 0x22 ? SqlType::kVarBinary : SqlType::kNVarChar;
      const std::uint32_t n = r.U32();
      // These older types have a four-byte length, with all bits set for NULL, so a length of 0 is
      // an empty value.
      if (n != 0xFFFFFFFF) {
        v.null = false;
        const auto b = r.Bytes(n);
        v.s = type == 0x63 ? FromUtf16Bytes(b) : std::string(b);
      }
      return v;
    }
    // The size of an unknown type is unknown too, so the parameters behind it could not be found
    // and reading has to stop.
    default:
      throw WireError("parameter type 0x" + text::HexEncode(std::string(1, static_cast<char>(type))) +
                      " is not supported");
  }
}

void PutDone(Writer& w, std::uint8_t token, std::uint16_t status, std::uint16_t command, std::uint64_t count) {
  w.U8(token);
  w.U16(status);
  w.U16(command);
  w.U64(count);
}

void PutMessage(Writer& w, bool error, std::int32_t number, std::uint8_t state, std::uint8_t severity,
                std::string_view text, std::string_view server, std::string_view procedure) {
  // The body is built apart because its length in bytes goes ahead of it.
  Writer body;
  body.U32(static_cast<std::uint32_t>(number));
  body.U8(state);
  body.U8(severity);
  body.UsVarChar(text);
  body.BVarChar(server);
  body.BVarChar(procedure);
  body.U32(1);  // line
  w.U8(error ? 0xAA : 0xAB);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Bytes(body.out());
}

// Declares the columns for the rows that follow. Texts and binaries are announced with size
// 0xFFFF, which obliges PutRow to send them in chunks.
void PutColumns(Writer& w, const std::vector<Column>& columns) {
  static constexpr char kCollation[] = {0x09, 0x04, static_cast<char>(0xD0), 0x00, 0x34};
  w.U8(0x81);
  w.U16(static_cast<std::uint16_t>(columns.size()));
  for (const Column& c : columns) {
    w.U32(0);       // user type
    w.U16(0x0001);  // nullable
    switch (c.type) {
      case SqlType::kInt: w.U8(0x26), w.U8(4); break;
      case SqlType::kBigInt: w.U8(0x26), w.U8(8); break;
      case SqlType::kBit: w.U8(0x68), w.U8(1); break;
      case SqlType::kFloat: w.U8(0x6D), w.U8(8); break;
      case SqlType::kNVarChar:
        w.U8(0xE7), w.U16(0xFFFF);
        w.Bytes(std::string_view(kCollation, sizeof kCollation));
        break;
      case SqlType::kVarBinary: w.U8(0xA5), w.U16(0xFFFF); break;
      // Scale 0 means whole seconds, which is why the time part in PutRow takes three bytes.
      case SqlType::kDateTime2: w.U8(0x2A), w.U8(0); break;
      case SqlType::kDate: w.U8(0x28); break;
      case SqlType::kDateTime: w.U8(0x6F), w.U8(8); break;
    }
    w.BVarChar(c.name);
  }
}

// Encodes by the declared column type and not by the type in the value; row needs at least as many
// values as there are columns.
void PutRow(Writer& w, const std::vector<Column>& columns, const std::vector<SqlValue>& row) {
  w.U8(0xD1);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const SqlValue& v = row[i];
    const SqlType t = columns[i].type;
    // One zero length byte is NULL for these types. Chunked types have a marker of their own,
    // which PutPlp writes.
    if (v.null && t != SqlType::kNVarChar && t != SqlType::kVarBinary) {
      w.U8(0);
      continue;
    }
    switch (t) {
      case SqlType::kInt: w.U8(4), PutLittle(w, static_cast<std::uint64_t>(v.i), 4); break;
      case SqlType::kBigInt: w.U8(8), PutLittle(w, static_cast<std::uint64_t>(v.i), 8); break;
      case SqlType::kBit: w.U8(1), w.U8(v.i != 0 ? 1 : 0); break;
      case SqlType::kFloat: w.U8(8), w.U64(std::bit_cast<std::uint64_t>(v.f)); break;
      case SqlType::kNVarChar: PutPlp(w, v, Utf16Bytes(v.s)); break;
      case SqlType::kVarBinary: PutPlp(w, v, v.s); break;
      case SqlType::kDateTime2:
        w.U8(6);
        // Rounding down keeps the time of day between 0 and 86399: second -1 is sent as time 86399
        // on day 719161.
        PutLittle(w, static_cast<std::uint64_t>(v.secs - FloorDiv(v.secs, 86400) * 86400), 3);
        PutLittle(w, static_cast<std::uint64_t>(DaysFromCivilOne(v.secs)), 3);
        break;
      case SqlType::kDate: w.U8(3), PutLittle(w, static_cast<std::uint64_t>(DaysFromCivilOne(v.secs)), 3); break;
      case SqlType::kDateTime: {
        // Second -1 is day -1, sent as 25566, with 86399 * 300 = 25919700 ticks.
        const std::int64_t days = FloorDiv(v.secs, 86400);
        w.U8(8);
        w.U32(static_cast<std::uint32_t>(days + kDays1900To1970));
        w.U32(static_cast<std::uint32_t>((v.secs - days * 86400) * 300));
        break;
      }
    }
  }
}

void PutEnvChange(Writer& w, std::uint8_t type, std::string_view now, std::string_view before) {
  Writer body;
  body.U8(type);
  body.BVarChar(now);
  body.BVarChar(before);
  w.U8(0xE3);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Bytes(body.out());
}

void PutLoginAck(Writer& w, std::string_view program) {
  Writer body;
  body.U8(1);                                           // interface: SQL
  body.Bytes(std::string_view("\x74\x00\x00\x04", 4));  // 7.4
  body.BVarChar(program);
  body.Bytes(std::string_view("\x10\x00\x00\x00", 4));
  w.U8(0xAD);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Bytes(body.out());
}

void PutReturnValue(Writer& w, std::string_view name, const SqlValue& v) {
  // Ordinal, name, status (output), then the type and value as a column and a row give them.
  Writer columns;
  // Reuses the column and row encoders and cuts out the parts wanted, so that output values stay
  // in step with result sets.
  PutColumns(columns, {{std::string(name), v.type}});
  Writer row;
  PutRow(row, {{std::string(name), v.type}}, {v});
  w.U8(0xAC);
  w.U16(0);
  w.BVarChar(name);
  w.U8(0x01);
  // The column form is: token, count, user type, flags, type, name; take the type part.
  const std::string& c = columns.out();
  // The name takes a length byte and two bytes per unit: 15 for "@handle". Its int column is 26
  // bytes long, and without the 3 bytes of token and count and the 15 of the name, 8 remain for
  // user type, flags and type.
  const std::size_t name_bytes = 1 + 2 * text::Utf8ToUtf16(name).size();
  w.Bytes(std::string_view(c).substr(3, c.size() - 3 - name_bytes));
  // Drops the row token, leaving the length and the value: 04 01 00 00 00 for an int of 1.
  w.Bytes(std::string_view(row.out()).substr(1));
}

void PutReturnStatus(Writer& w, std::int32_t status) {
  w.U8(0x79);
  w.U32(static_cast<std::uint32_t>(status));
}

}  // namespace mssql::sim
