// The stand-in's framing over a real socket pair: packets split across reads, messages larger
// than a packet, and malformed headers.
#include "internal/pkg/mssql/sim/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace mssql::sim {
namespace {

// The two length bytes count the header as well as the payload, high byte first: 4000 bytes of
// payload give 4008, sent as 0x0F 0xA8, and an empty payload gives 8.
std::string Packet(std::uint8_t type, bool last, std::string_view payload, std::uint8_t number = 1) {
  const std::size_t length = payload.size() + kHeaderSize;
  std::string p = {static_cast<char>(type),
                   static_cast<char>(last ? 1 : 0),
                   static_cast<char>(length >> 8),
                   static_cast<char>(length & 0xFF),
                   0,
                   0,
                   static_cast<char>(number),
                   0};
  p += payload;
  return p;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    // A test that called CloseSender has already closed this end and left -1 here, so it is not
    // closed twice.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Sends bytes in pieces of `step`, from another thread, as a slow peer would.
  std::thread Send(std::string bytes, std::size_t step) {
    // The thread owns its copy of the bytes and the descriptor, so it does not depend on this
    // call's locals. The caller must join it before the thread object goes away.
    return std::thread([fd = fds_[1], bytes = std::move(bytes), step] {
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t n = std::min(step, bytes.size() - at);
        ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
      }
    });
  }
  void CloseSender() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(WireTest, PacketsSplitAcrossReadsMakeOneMessage) {
  Link link(fds_[0]);
  const std::string big(10000, 'x');
  // The payloads are 4000, 4000 and 2000 bytes. The attention follows in the same stream, so the
  // first read has to stop at the marked packet and leave the rest for the second.
  const std::string wire = Packet(kSqlBatch, false, big.substr(0, 4000), 1) +
                           Packet(kSqlBatch, false, big.substr(4000, 4000), 2) +
                           Packet(kSqlBatch, true, big.substr(8000), 3) + Packet(kAttention, true, "");
  // Steps of 1 and 3 cut inside headers. With 4096, the first write carries the whole 4008-byte
  // packet and the first 88 bytes of the next.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    std::thread t = Send(wire, step);
    auto m = ReadMessage(link);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, kSqlBatch);
    EXPECT_EQ(m->payload, big);
    auto attention = ReadMessage(link);
    ASSERT_TRUE(attention.has_value());
    EXPECT_EQ(attention->type, kAttention);
    EXPECT_TRUE(attention->payload.empty());
    t.join();
  }
}

TEST_F(WireTest, MessagesAboveThePacketSizeAreSplit) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Link out(pair[0]);
  Link in(pair[1]);
  const std::string payload(10000, 'y');
  // Writing has its own thread because a socket holds a limited amount, and a blocked writer would
  // wait for the reads below.
  std::thread t([&] { ASSERT_TRUE(WriteMessage(out, kReply, payload, 4096)); });
  std::vector<std::size_t> lengths;
  std::string got;
  for (bool last = false; !last;) {
    char h[kHeaderSize];
    ASSERT_TRUE(in.Read(h, kHeaderSize));
    const std::size_t length = (static_cast<unsigned char>(h[2]) << 8) | static_cast<unsigned char>(h[3]);
    last = (h[1] & 1) != 0;
    lengths.push_back(length);
    std::string body(length - kHeaderSize, '\0');
    ASSERT_TRUE(in.Read(body.data(), body.size()));
    got += body;
  }
  t.join();
  // A packet of 4096 carries 4088 bytes of payload, so two of them leave 10000 - 8176 = 1824,
  // which makes a last packet of 1832.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{4096, 4096, 10000 - 2 * 4088 + kHeaderSize}));
  EXPECT_EQ(got, payload);
}

TEST_F(WireTest, BadFramingIsAnError) {
  Link link(fds_[0]);
  {
    std::thread t = Send(std::string("\x01\x01\x00\x04\x00\x00\x01\x00", 8), 8);  // shorter than its header
    EXPECT_THROW(ReadMessage(link), WireError);
    t.join();
  }
  {
    std::thread t = Send(Packet(kSqlBatch, false, "ab") + Packet(kRpc, true, "cd"), 5);  // type changes
    EXPECT_THROW(ReadMessage(link), WireError);
    t.join();
  }
  {
    std::thread t = Send(Packet(kSqlBatch, false, "ab"), 5);  // closed inside the message
    // Joining before any read works because the 10 bytes fit in the socket's buffer. The end must
    // be closed after the join, or the thread could write to a closed descriptor.
    t.join();
    CloseSender();
    EXPECT_THROW(ReadMessage(link), WireError);
  }
}

TEST(Values, ParametersReadAsSent) {
  // bigint 7, a NULL varbinary, datetime2(3) 1969-12-31 23:59:59.500, nvarchar "é".
  Writer w;
  w.U8(0x26), w.U8(8), w.U8(8), w.U64(7);
  // A length of 0xFFFF stands for NULL, and no value bytes follow it.
  w.U8(0xA5), w.U16(8000), w.U16(0xFFFF);
  // One second before 1970 falls on 1969-12-31, so the day count has to round down, not towards
  // zero.
  const std::int64_t days = DaysFromCivilOne(-1);
  w.U8(0x2A), w.U8(3), w.U8(7);
  const std::uint32_t units = 86399500;  // milliseconds of the day
  w.U8(units & 0xFF), w.U8((units >> 8) & 0xFF), w.U8((units >> 16) & 0xFF), w.U8(units >> 24);
  w.U8(days & 0xFF), w.U8((days >> 8) & 0xFF), w.U8((days >> 16) & 0xFF);
  // The length counts bytes, not characters: "é" is one UTF-16 unit, hence 2. The five zero bytes
  // fill the collation's place.
  w.U8(0xE7), w.U16(8000), w.Bytes(std::string(5, '\0')), w.U16(2), w.Ucs2("\xC3\xA9");
  Reader r(w.out());
  const SqlValue a = ReadTypedValue(r), b = ReadTypedValue(r), c = ReadTypedValue(r), d = ReadTypedValue(r);
  EXPECT_EQ(a.type, SqlType::kBigInt);
  EXPECT_EQ(a.i, 7);
  EXPECT_EQ(b.type, SqlType::kVarBinary);
  EXPECT_TRUE(b.null);
  EXPECT_EQ(c.type, SqlType::kDateTime2);
  EXPECT_EQ(c.secs, -1);
  EXPECT_EQ(d.s, "\xC3\xA9");
  EXPECT_EQ(r.left(), 0u);
  // The type promises an 8-byte integer but one byte follows, so the reader must throw instead of
  // reading past the end.
  Reader short_one(std::string_view("\x26\x08\x08\x01", 4));
  EXPECT_THROW(ReadTypedValue(short_one), WireError);
}

}  // namespace
}  // namespace mssql::sim
