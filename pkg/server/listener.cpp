#include "pkg/server/listener.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <charconv>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "pkg/config/logger.h"
#include "pkg/config/tls.h"
#include "pkg/server/h2.h"
#include "pkg/server/listener_detail.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const std::string& HTTPDate() {
  // Every answer asks; the text changes once a second.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

std::chrono::steady_clock::time_point BodyDeadline(const Timeouts& timeouts,
                                                   std::chrono::steady_clock::time_point start,
                                                   std::chrono::steady_clock::time_point now, std::size_t received) {
  auto stalled = now + timeouts.body;
  if (timeouts.body_rate == 0) return stalled;
  auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(timeouts.body_rate)));
  return std::min(stalled, start + timeouts.body + earned);
}

namespace {

// The TLS 1.2 suites, in the order the server prefers them. One of the first two must stay:
// HTTP/2 requires it.
constexpr const char* kTLS12Suites =
    "ECDHE-RSA-AES128-GCM-SHA256:"    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    "ECDHE-ECDSA-AES128-GCM-SHA256:"  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    "ECDHE-RSA-AES256-GCM-SHA384:"    // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
    "ECDHE-ECDSA-AES256-GCM-SHA384:"  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    "ECDHE-RSA-AES128-SHA:"           // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
    "ECDHE-ECDSA-AES128-SHA:"         // TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA
    "ECDHE-RSA-AES256-SHA:"           // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA
    "ECDHE-ECDSA-AES256-SHA:"         // TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA
    "AES128-GCM-SHA256:"              // TLS_RSA_WITH_AES_128_GCM_SHA256
    "AES256-GCM-SHA384:"              // TLS_RSA_WITH_AES_256_GCM_SHA384
    "AES128-SHA:"                     // TLS_RSA_WITH_AES_128_CBC_SHA
    "AES256-SHA";                     // TLS_RSA_WITH_AES_256_CBC_SHA
constexpr const char* kCurves = "P-521:P-384:P-256";

// "h2" when the client offers it; otherwise nothing is negotiated and the client gets HTTP/1.1.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The client's "ip:port" ("[ip]:port" for IPv6), and its address alone.
std::pair<std::string, std::string> remoteOf(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address().to_string();
  return {(ep.address().is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(ep.port()), addr};
}

// Reads an h2 connection up to its first request and splits it.
class H2Sniffer : public std::enable_shared_from_this<H2Sniffer> {
 public:
  H2Sniffer(TlsStream&& stream, SharedHandler handler, const GrpcHost* grpc, const ListenOptions& options,
            ConnectionInfo info)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        grpc_(grpc),
        options_(options),
        info_(std::move(info)) {}

  void Start() {
    if (info_.slot)
      info_.slot->SetCut([weak = weak_from_this()] {
        if (auto self = weak.lock()) beast::get_lowest_layer(self->stream_).close();
      });
    beast::get_lowest_layer(stream_).expires_at(info_.Within(options_.timeouts.handshake));
    asio::async_write(
        stream_, asio::buffer(kEarlySettings.data(), kEarlySettings.size()),
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return beast::get_lowest_layer(self->stream_).close();
          // Until its first request a connection is idle: one bound for all of it.
          beast::get_lowest_layer(self->stream_).expires_at(self->info_.Within(self->options_.timeouts.idle));
          self->Read();
        });
  }

 private:
  void Read() {
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return beast::get_lowest_layer(self->stream_).close();
      self->bytes_.append(self->chunk_.data(), n);
      H2Sniff sniff = SniffFirstRequest(self->bytes_, self->options_.limits.header_bytes);
      switch (sniff.kind) {
        case H2Sniff::NeedMore:
          if (self->bytes_.size() > self->options_.limits.sniff_bytes)
            return beast::get_lowest_layer(self->stream_).close();
          return self->Read();
        case H2Sniff::Invalid: return beast::get_lowest_layer(self->stream_).close();
        case H2Sniff::GRPC:
        case H2Sniff::Other: {
          beast::get_lowest_layer(self->stream_).expires_never();
          self->info_.Served();
          std::string initial = self->ack_.Filter(self->bytes_);
          const GrpcHost* grpc = sniff.kind == H2Sniff::GRPC ? self->grpc_ : nullptr;
          return ServeH2(std::move(self->stream_), std::move(initial), self->ack_, self->handler_, grpc, self->options_,
                         std::move(self->info_));
        }
      }
    });
  }

 private:
  TlsStream stream_;
  SharedHandler handler_;
  const GrpcHost* grpc_;
  ListenOptions options_;
  ConnectionInfo info_;
  std::array<char, 16 * 1024> chunk_{};
  std::string bytes_;
  EarlySettingsAck ack_;
};

}  // namespace

config::Result<std::shared_ptr<ssl::context>> NewTLSContext(const config::TLSKeyPair& pair) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return config::Fail("cannot set the TLS minimum version");
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // A connection waiting for its client holds no record buffers: they are taken when a record
  // comes and given back once it is handled.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(native, kTLS12Suites) != 1) return config::Fail("cannot set the TLS 1.2 suites");
  if (SSL_CTX_set1_groups_list(native, kCurves) != 1) return config::Fail("cannot set the TLS curves");
  SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
  if (auto used = config::UseKeyPair(native, pair); !used) return std::unexpected(used.error());
  return ctx;
}

// One io_context per thread, each connection on one of them: all the work of a connection
// (TLS, the HTTP/2 session, the gRPC pump) stays on one thread, with no lock and no wake-up of
// another thread between its steps. The first context only accepts: Asio keeps each socket's
// reactor state for reuse, allocated by the accepting thread, and those small blocks, among a
// serving thread's connections, would keep the pages of every closed connection resident.
// What the pool keeps of an acceptor: a type of its own, so that the pool names no type of the
// file's anonymous namespace.
class OpenListener {
 public:
  virtual ~OpenListener() = default;
  virtual void Close() = 0;
};

struct Listeners::Impl {
  Impl(unsigned n, ConnectionLimits limits) : wanted(limits), table(std::make_shared<ConnectionTable>(limits)) {
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i <= n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*contexts.back()));
    }
  }

  // The context of the next connection, round robin over those that serve.
  asio::io_context& Next() {
    return *contexts[1 + next.fetch_add(1, std::memory_order_relaxed) % (contexts.size() - 1)];
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<OpenListener>> listeners;  // kept as long as the pool
  ConnectionLimits wanted;                               // the total as asked, before the open-file limit
  std::shared_ptr<ConnectionTable> table;                // both listeners' connections
};

namespace {

// Waits, within a bound, until a connection's client has sent its first bytes; then hands the
// socket on, or closes it at the bound.
class FirstBytes : public std::enable_shared_from_this<FirstBytes> {
 public:
  using Then = std::function<void(tcp::socket)>;

  FirstBytes(tcp::socket socket, std::chrono::steady_clock::time_point by)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {
    timer_.expires_at(by);
  }

  void Wait(Then then) {
    then_ = std::move(then);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->Close();
    });
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec || !self->socket_.is_open()) return;
      Then then = std::move(self->then_);
      then(std::move(self->socket_));
    });
  }

  void Close() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  asio::steady_timer timer_;
  Then then_;
};

// Accepts connections for ever; each one on the next of the listeners' contexts.
class Acceptor final : public OpenListener, public std::enable_shared_from_this<Acceptor> {
 public:
  using Pick = std::function<asio::io_context&()>;

  Acceptor(Pick pick, std::shared_ptr<ConnectionTable> table, tcp::acceptor&& acceptor, SharedHandler handler,
           const GrpcHost* grpc, std::shared_ptr<ssl::context> tls, const ListenOptions& options)
      : pick_(std::move(pick)),
        table_(std::move(table)),
        acceptor_(std::move(acceptor)),
        handler_(std::move(handler)),
        grpc_(grpc),
        tls_(std::move(tls)),
        options_(options),
        retry_(acceptor_.get_executor()),
        refusal_timer_(acceptor_.get_executor()) {}

  // No connection is taken after this; called once no thread of the pool runs.
  void Close() override {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  void Accept() {
    acceptor_.async_accept(pick_(), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: wait a little rather than spin, then go on. A
        // connection that has sent nothing gives its descriptor up for one that may.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) self->table_->ShedOne();
        self->Failed(ec);
        self->retry_.expires_after(std::chrono::milliseconds(100));
        self->retry_.async_wait([self](beast::error_code) { self->Accept(); });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      self->Serve(std::move(socket));
      self->Accept();
    });
  }

 private:
  // One line per kind of failure and interval, however often accept fails meanwhile: a client
  // that keeps the descriptors spent must not fill the log as well.
  void Failed(const beast::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    if (ec == last_error_ && now - last_logged_ < kFailureInterval) {
      ++unlogged_;
      return;
    }
    if (unlogged_ > 0) {
      config::log.Error("accept: ", ec.message(), " (", unlogged_, " more times since the last line)");
    } else {
      config::log.Error("accept: ", ec.message());
    }
    last_error_ = ec;
    last_logged_ = now;
    unlogged_ = 0;
  }

  // The connections refused at their accept, in one line per interval however many: the first
  // at once, naming its client and the bound it met; those after it in the interval counted in one
  // line at its end, with the last of them.
  void Refused(const std::string& address, Refusal why) {
    const auto now = std::chrono::steady_clock::now();
    if (refusals_ == 0 && now - refusal_logged_ >= kFailureInterval) {
      config::log.Warn("refused a connection from ", address, " at its accept: ", table_->RefusalText(why));
      refusal_logged_ = now;
      return;
    }
    last_refusal_ = address + ": " + table_->RefusalText(why);
    if (refusals_++ > 0) return;
    refusal_timer_.expires_at(refusal_logged_ + kFailureInterval);
    refusal_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      config::log.Warn("refused ", self->refusals_, " more connections at their accept in ", kFailureInterval.count(),
                       " s (the last from ", self->last_refusal_, ")");
      self->refusals_ = 0;
      self->refusal_logged_ = std::chrono::steady_clock::now();
    });
  }

  void Serve(tcp::socket socket) {
    auto [remote, address] = remoteOf(socket);
    const auto executor = socket.get_executor();
    Refusal why{};
    auto slot = table_->Admit(
        address, [executor](std::function<void()> cut) { asio::post(executor, std::move(cut)); }, tls_ != nullptr,
        &why);
    if (!slot) {
      // Too many from this address (open, opened this second, or in their handshake), or from
      // all with none idle to shed: closed unread, before any request, and counted.
      beast::error_code ignored;
      socket.close(ignored);
      Refused(address, why);
      return;
    }
    ConnectionInfo info{.remote = std::move(remote),
                        .tls = tls_ != nullptr,
                        .slot = std::move(slot),
                        .first_request_by = std::chrono::steady_clock::now() + options_.timeouts.first_request};
    if (!tls_) return ServeHTTP1(TcpStream(std::move(socket)), handler_, options_, std::move(info));
    // The TLS state (OpenSSL's session, the stream's buffers) is made once the client has sent
    // something: a silent connection costs no more than a plain one.
    auto first = std::make_shared<FirstBytes>(std::move(socket), info.Within(options_.timeouts.handshake));
    info.slot->SetCut([weak = std::weak_ptr<FirstBytes>(first)] {
      if (auto f = weak.lock()) f->Close();
    });
    // The connection's handlers run on its own context and hold the acceptor weakly: the pool
    // holds it while it serves, and a handler dropped at shutdown on another context must not
    // be the one that takes down the acceptor, whose sockets and timer are the first context's.
    first->Wait([weak = weak_from_this(), info = std::move(info)](tcp::socket socket) mutable {
      if (auto self = weak.lock()) self->Handshake(std::move(socket), std::move(info));
    });
  }

  void Handshake(tcp::socket socket, ConnectionInfo info) {
    auto stream = std::make_shared<TlsStream>(TcpStream(std::move(socket)), *tls_);
    info.slot->SetCut([weak = std::weak_ptr<TlsStream>(stream)] {
      if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
    });
    beast::get_lowest_layer(*stream).expires_at(info.Within(options_.timeouts.handshake));
    stream->async_handshake(ssl::stream_base::server, [weak = weak_from_this(), stream,
                                                       info = std::move(info)](beast::error_code ec) mutable {
      info.slot->HandshakeDone();
      auto self = weak.lock();
      if (ec || !self) return beast::get_lowest_layer(*stream).close();
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(stream->native_handle(), &alpn, &alpn_len);
      if (alpn_len == 2 && alpn[0] == 'h' && alpn[1] == '2') {
        std::make_shared<H2Sniffer>(std::move(*stream), self->handler_, self->grpc_, self->options_, std::move(info))
            ->Start();
        return;
      }
      ServeHTTP1(std::move(*stream), self->handler_, self->options_, std::move(info));
    });
  }

  static constexpr auto kFailureInterval = std::chrono::seconds(10);

  Pick pick_;
  std::shared_ptr<ConnectionTable> table_;
  tcp::acceptor acceptor_;
  SharedHandler handler_;
  const GrpcHost* grpc_;
  std::shared_ptr<ssl::context> tls_;
  ListenOptions options_;
  asio::steady_timer retry_;
  beast::error_code last_error_;
  std::chrono::steady_clock::time_point last_logged_;
  std::size_t unlogged_ = 0;
  asio::steady_timer refusal_timer_;
  std::chrono::steady_clock::time_point refusal_logged_;
  std::size_t refusals_ = 0;  // since the last line
  std::string last_refusal_;
};

config::Result<tcp::acceptor> openAcceptor(asio::io_context& ioc, const std::string& host, const std::string& port) {
  const std::string authority = host + ":" + port;
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return config::Fail("listen tcp " + authority + ": " + std::string(op) + ": " + ec.message());
  };
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || value > 65535)
    return config::Fail("listen tcp: address " + authority + ": invalid port");
  beast::error_code ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(value));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(tcp::v4(), host, port, ec);
    if (ec || results.empty()) return fail("lookup " + host, ec ? ec : asio::error::host_not_found);
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
  return acceptor;
}

}  // namespace

Listeners::Listeners(unsigned threads, ConnectionLimits limits) : impl_(std::make_unique<Impl>(threads, limits)) {}

Listeners::~Listeners() { Stop(); }

config::Result<unsigned short> Listeners::ListenHTTP(const std::string& host, const std::string& port, Handler handler,
                                                     const ListenOptions& options) {
  auto acceptor = openAcceptor(*impl_->contexts.front(), host, port);
  if (!acceptor) return std::unexpected(acceptor.error());
  unsigned short bound = acceptor->local_endpoint().port();
  auto a = std::make_shared<Acceptor>([impl = impl_.get()]() -> asio::io_context& { return impl->Next(); },
                                      impl_->table, std::move(*acceptor),
                                      std::make_shared<const Handler>(std::move(handler)), nullptr, nullptr, options);
  a->Accept();
  impl_->listeners.push_back(a);
  return bound;
}

config::Result<unsigned short> Listeners::ListenTLS(const std::string& host, const std::string& port,
                                                    const config::TLSKeyPair& pair, const GrpcHost* grpc,
                                                    Handler handler, const ListenOptions& options) {
  auto ctx = NewTLSContext(pair);
  if (!ctx) return config::Wrap("listen tcp " + host + ":" + port, ctx.error());
  auto acceptor = openAcceptor(*impl_->contexts.front(), host, port);
  if (!acceptor) return std::unexpected(acceptor.error());
  unsigned short bound = acceptor->local_endpoint().port();
  auto a = std::make_shared<Acceptor>(
      [impl = impl_.get()]() -> asio::io_context& { return impl->Next(); }, impl_->table, std::move(*acceptor),
      std::make_shared<const Handler>(std::move(handler)), grpc, std::move(*ctx), options);
  a->Accept();
  impl_->listeners.push_back(a);
  return bound;
}

void Listeners::Start() {
  if (!impl_->threads.empty()) return;
  // Now that the open-file limit is what it will be.
  ConnectionLimits limits = impl_->wanted;
  limits.total = ConnectionsWithinFileLimit(limits.total);
  impl_->table->SetLimits(limits);
  for (auto& context : impl_->contexts) impl_->threads.emplace_back([&context] { context->run(); });
}

ConnectionStats Listeners::Stats() const { return impl_->table->Stats(); }

void Listeners::Stop() {
  if (!impl_) return;
  impl_->work.clear();
  for (auto& context : impl_->contexts) context->stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  // A stopped server refuses connections instead of letting them wait in the backlog.
  for (auto& a : impl_->listeners) a->Close();
}

}  // namespace server
