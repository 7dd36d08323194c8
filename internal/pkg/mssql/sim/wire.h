// The stand-in's side of the wire format: packets, the byte forms of values, and the reply
// tokens a client reads.
//
// A message is one or more packets: an 8-byte header (type, status with bit 0 marking the last
// packet, big-endian total length, channel, packet number, window) and its payload. Integers in
// payloads are little-endian and text is UTF-16LE, unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/mssql/sim/link.h"

namespace mssql::sim {

enum PacketType : std::uint8_t {
  kSqlBatch = 0x01,
  kRpc = 0x03,
  kReply = 0x04,
  kAttention = 0x06,
  kLogin7 = 0x10,
  kPrelogin = 0x12,
};

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kDefaultPacketSize = 4096;
inline constexpr std::size_t kMaxPacketSize = 32767;

// A malformed message; the connection ends with it.
struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Message {
  std::uint8_t type = 0;
  std::string payload;
};

// One whole message, reassembled from its packets however the bytes arrived. nullopt when the
// peer closed; WireError on a bad header or a type that changes within a message.
std::optional<Message> ReadMessage(Link& link);
// payload in packets of at most packet_size bytes (header included), the last marked.
bool WriteMessage(Link& link, std::uint8_t type, std::string_view payload, std::size_t packet_size);

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint16_t U16BigEndian();
  std::uint32_t U32();
  std::uint64_t U64();
  std::string_view Bytes(std::size_t n);
  // n UTF-16 code units, as UTF-8.
  std::string Ucs2(std::size_t n);
  std::string BVarChar() { return Ucs2(U8()); }
  void Skip(std::size_t n) { Bytes(n); }
  std::size_t offset() const { return at_; }
  std::size_t left() const { return data_.size() - at_; }
  void Seek(std::size_t at);

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

class Writer {
 public:
  void U8(std::uint8_t v) { out_ += static_cast<char>(v); }
  void U16(std::uint16_t v);
  void U16BigEndian(std::uint16_t v);
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void Bytes(std::string_view b) { out_ += b; }
  void Ucs2(std::string_view utf8);
  void BVarChar(std::string_view utf8);   // length in code units as one byte
  void UsVarChar(std::string_view utf8);  // length in code units as two bytes
  std::string& out() { return out_; }
  std::size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

// The column and parameter types the stand-in reads and writes.
enum class SqlType { kInt, kBigInt, kBit, kFloat, kNVarChar, kVarBinary, kDateTime2, kDate, kDateTime };

// "int", "bigint", "bit", "float", "nvarchar", "varbinary", "datetime2", "date", "datetime".
std::string_view TypeName(SqlType t);

struct SqlValue {
  SqlType type = SqlType::kNVarChar;
  bool null = true;
  std::int64_t i = 0;     // integers and bit
  double f = 0;           // float
  std::string s;          // nvarchar as UTF-8, varbinary as bytes
  std::int64_t secs = 0;  // date-times: seconds since 1970-01-01 UTC (fractions dropped)
  int scale = 0;          // datetime2: the precision it arrived with

  static SqlValue Null(SqlType t) {
    SqlValue v;
    v.type = t;
    return v;
  }
  static SqlValue Int(SqlType t, std::int64_t i) {
    SqlValue v = Null(t);
    v.null = false;
    v.i = i;
    return v;
  }
  static SqlValue Text(std::string s) {
    SqlValue v = Null(SqlType::kNVarChar);
    v.null = false;
    v.s = std::move(s);
    return v;
  }
  static SqlValue Binary(std::string s) {
    SqlValue v = Text(std::move(s));
    v.type = SqlType::kVarBinary;
    return v;
  }
  static SqlValue Time(SqlType t, std::int64_t secs) {
    SqlValue v = Int(t, 0);
    v.secs = secs;
    return v;
  }
};

// A parameter's type description followed by its value, as a remote procedure call carries it.
SqlValue ReadTypedValue(Reader& r);

struct Column {
  std::string name;
  SqlType type;
};

// Reply tokens.
void PutDone(Writer& w, std::uint8_t token, std::uint16_t status, std::uint16_t command, std::uint64_t count);
void PutMessage(Writer& w, bool error, std::int32_t number, std::uint8_t state, std::uint8_t severity,
                std::string_view text, std::string_view server, std::string_view procedure = {});
void PutColumns(Writer& w, const std::vector<Column>& columns);
void PutRow(Writer& w, const std::vector<Column>& columns, const std::vector<SqlValue>& row);
void PutEnvChange(Writer& w, std::uint8_t type, std::string_view now, std::string_view before);
void PutLoginAck(Writer& w, std::string_view program);
void PutReturnStatus(Writer& w, std::int32_t status);
// An output parameter's value.
void PutReturnValue(Writer& w, std::string_view name, const SqlValue& v);

inline constexpr std::uint8_t kDoneToken = 0xFD;
inline constexpr std::uint8_t kDoneProcToken = 0xFE;
inline constexpr std::uint8_t kDoneInProcToken = 0xFF;
inline constexpr std::uint16_t kDoneMore = 0x01, kDoneError = 0x02, kDoneCount = 0x10, kDoneAttention = 0x20;

// Days since 0001-01-01 and back, for the date forms.
std::int64_t DaysFromCivilOne(std::int64_t secs_since_1970);
std::int64_t SecondsFromCivilOneDays(std::int64_t days);

}  // namespace mssql::sim
