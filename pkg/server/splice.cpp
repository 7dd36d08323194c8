// A gRPC connection handed whole to the port-less gRPC server: one end of a socketpair goes
// to grpc::AddInsecureChannelFromFd, the bytes the sniff read are replayed into the other end,
// and two pumps copy TLS <-> socketpair until either side ends.
#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "pkg/config/logger.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/listener_detail.h"

namespace server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Local = asio::local::stream_protocol;

// The client address of each spliced connection, by the text gRPC gives as the call's peer.
// Entries carry the splice's number so that a closing splice never removes the entry of a
// newer one that got the same descriptor.
struct PeerTable {
  std::mutex mutex;
  std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> peers;
  std::uint64_t next = 0;
};

PeerTable& peerTable() {
  static PeerTable table;
  return table;
}

std::uint64_t addPeer(const std::string& key, const std::string& remote) {
  auto& t = peerTable();
  std::lock_guard lock(t.mutex);
  t.peers[key] = {++t.next, remote};
  return t.next;
}

void removePeer(const std::string& key, std::uint64_t id) {
  auto& t = peerTable();
  std::lock_guard lock(t.mutex);
  if (auto it = t.peers.find(key); it != t.peers.end() && it->second.first == id) t.peers.erase(it);
}

// gRPC enforces its limit of calls per connection only once the client has acknowledged the
// settings that carry it; before that it takes any number. The early SETTINGS already tell the
// client the same limit, so a client that opens more calls before its acknowledgement breaks
// what it was told, and is cut off. The count runs over the client's frame headers until that
// acknowledgement; afterwards bytes pass unread.
class SettingsGate {
 public:
  explicit SettingsGate(unsigned streams) : streams_(streams) {}

  bool Done() const { return done_; }

  // Reads the next bytes of the client (after the early ack filter); false when it has opened
  // more calls than it may.
  bool Pass(std::string_view in) {
    while (!done_ && !in.empty()) {
      if (skip_ > 0) {
        const std::size_t n = std::min(skip_, in.size());
        in.remove_prefix(n);
        skip_ -= n;
        continue;
      }
      const std::size_t n = std::min(kFrameHeader - header_.size(), in.size());
      header_.append(in.substr(0, n));
      in.remove_prefix(n);
      if (header_.size() < kFrameHeader) break;
      const auto* b = reinterpret_cast<const unsigned char*>(header_.data());
      skip_ = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
      const std::uint32_t stream =
          ((std::uint32_t{b[5]} & 0x7f) << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8];
      if (b[3] == kSettingsFrame && (b[4] & kAckFlag)) done_ = true;
      if (b[3] == kHeadersFrame && stream > last_stream_) {
        last_stream_ = stream;
        if (++opened_ > streams_) return false;
      }
      header_.clear();
    }
    return true;
  }

 private:
  static constexpr std::size_t kFrameHeader = 9;
  static constexpr std::uint8_t kHeadersFrame = 0x1, kSettingsFrame = 0x4, kAckFlag = 0x1;

  const unsigned streams_;
  std::size_t skip_ = 24;  // the client's preface, then the rest of each frame
  std::string header_;     // the frame header read so far
  unsigned opened_ = 0;
  std::uint32_t last_stream_ = 0;
  bool done_ = false;
};

// The early SETTINGS advertise the gRPC server's own limit.
static_assert(static_cast<unsigned char>(kEarlySettings[kEarlySettings.size() - 1]) == kGrpcStreams);

class Splice : public std::enable_shared_from_this<Splice> {
 public:
  Splice(TlsStream&& tls, Local::socket&& local, EarlySettingsAck ack, const ListenOptions& options,
         std::string peer_key, std::uint64_t id)
      : tls_(std::move(tls)),
        ack_(std::move(ack)),
        local_(std::move(local)),
        options_(options),
        idle_(tls_.get_executor()),
        gate_(kGrpcStreams),
        peer_key_(std::move(peer_key)),
        peer_id_(id) {}

  ~Splice() { removePeer(peer_key_, peer_id_); }

  void Start(std::string initial) {
    beast::get_lowest_layer(tls_).expires_never();
    Touch();
    ArmIdle();
    if (!gate_.Pass(initial)) return Close();
    initial_ = std::move(initial);
    asio::async_write(local_, asio::buffer(initial_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->initial_.clear();
      if (ec) return self->Close();
      self->ReadTLS();
    });
    ReadLocal();
  }

 private:
  void ReadTLS() {
    tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        // The client is done: let gRPC see the end, and finish when it closes its side.
        beast::error_code ignored;
        self->local_.shutdown(Local::socket::shutdown_send, ignored);
        return;
      }
      self->Touch();
      asio::const_buffer data(self->up_.data(), n);
      if (!self->ack_.Done()) {
        self->filtered_ = self->ack_.Filter(std::string_view(self->up_.data(), n));
        data = asio::buffer(self->filtered_);
      }
      if (!self->gate_.Done() &&
          !self->gate_.Pass(std::string_view(static_cast<const char*>(data.data()), data.size())))
        return self->Close();
      asio::async_write(self->local_, data, [self](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->ReadTLS();
      });
    });
  }

  void ReadLocal() {
    local_.async_read_some(asio::buffer(down_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();  // gRPC closed the connection
      self->Touch();
      asio::async_write(self->tls_, asio::buffer(self->down_.data(), n), [self](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->ReadLocal();
      });
    });
  }

  void Touch() { last_active_ = std::chrono::steady_clock::now(); }

  void ArmIdle() {
    idle_.expires_after(options_.timeouts.grpc_idle);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (std::chrono::steady_clock::now() - self->last_active_ >= self->options_.timeouts.grpc_idle)
        return self->Close();
      self->ArmIdle();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_.cancel();
    beast::error_code ignored;
    local_.close(ignored);
    beast::get_lowest_layer(tls_).close();
  }

  TlsStream tls_;
  EarlySettingsAck ack_;
  std::string filtered_;
  Local::socket local_;
  ListenOptions options_;
  asio::steady_timer idle_;
  SettingsGate gate_;
  std::string peer_key_;
  std::uint64_t peer_id_;
  std::string initial_;
  std::array<char, 32 * 1024> up_{};
  std::array<char, 32 * 1024> down_{};
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_active_;
};

}  // namespace

void SpliceToGRPC(TlsStream stream, std::string initial, EarlySettingsAck ack, grpc::Server* grpc,
                  const ListenOptions& options, ConnectionInfo info) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    config::log.Error("cannot hand a connection to the gRPC server: socketpair: ", std::strerror(errno));
    beast::get_lowest_layer(stream).close();
    return;
  }
  // gRPC's endpoint expects a non-blocking descriptor; a blocking one stalls every call.
  int flags = fcntl(fds[1], F_GETFL, 0);
  if (flags < 0 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    config::log.Error("cannot hand a connection to the gRPC server: fcntl: ", std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    beast::get_lowest_layer(stream).close();
    return;
  }
  Local::socket local(stream.get_executor());
  beast::error_code ec;
  local.assign(Local(), fds[0], ec);
  if (ec) {
    close(fds[0]);
    close(fds[1]);
    beast::get_lowest_layer(stream).close();
    return;
  }
  // Before the descriptor is handed over, so that no call can ask for it too early.
  std::string key = "fd:" + std::to_string(fds[1]);
  std::uint64_t id = addPeer(key, info.remote);
  grpc::AddInsecureChannelFromFd(grpc, fds[1]);  // the server owns fds[1] from here
  std::make_shared<Splice>(std::move(stream), std::move(local), std::move(ack), options, std::move(key), id)
      ->Start(std::move(initial));
}

std::string SplicedPeer(const std::string& grpc_peer) {
  auto& t = peerTable();
  std::lock_guard lock(t.mutex);
  auto it = t.peers.find(grpc_peer);
  return it == t.peers.end() ? std::string() : it->second.second;
}

}  // namespace server
