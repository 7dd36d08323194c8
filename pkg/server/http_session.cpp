// HTTP/1.1 over Beast, on a plain TCP stream and on a TLS stream alike.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <type_traits>

#include "internal/pkg/text/text.h"
#include "pkg/config/logger.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/listener_detail.h"

namespace server {

namespace {

using text::EqualFold;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// "/a?b" -> "/a", "b"; an absolute form "http://host/a?b" gives the same.
void splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (!target.starts_with('/')) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto q = target.find('?');
  path.assign(target.substr(0, q));
  if (q != std::string_view::npos) query.assign(target.substr(q + 1));
}

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(Stream&& stream, SharedHandler handler, const ListenOptions& options, ConnectionInfo info)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        options_(options),
        info_(std::move(info)),
        timer_(stream_.get_executor()),
        step_(Step(options_.timeouts)) {}

  void Start() {
    // The session's own timer bounds it from here on; the stream's would be armed and cancelled
    // again for every read and write.
    tcp().expires_never();
    if (info_.slot)
      info_.slot->SetCut([weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->tcp().close();
      });
    WaitForRequest();
  }

 private:
  TcpStream& tcp() { return beast::get_lowest_layer(stream_); }

  using Clock = std::chrono::steady_clock;

  // How far ahead the timer is armed at most: no bound of a later step can end before that, so
  // a step setting its deadline only stores it.
  static std::chrono::milliseconds Step(const Timeouts& t) {
    auto step = std::min({t.handshake, t.header, t.idle, t.refused_idle, t.body, t.write});
    return std::max(step, std::chrono::milliseconds(1));
  }

  // The connection is cut at `deadline` unless a later call moves it. The timer is armed again
  // only when the deadline comes before it would fire; when it fires early it looks at the
  // deadline then.
  void Until(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < armed_) Arm(Clock::now());
  }
  void NoDeadline() { deadline_ = Clock::time_point::max(); }

  void Arm(Clock::time_point now) {
    armed_ = std::min(deadline_, now + step_);
    timer_.expires_at(armed_);
    timer_.async_wait([weak = this->weak_from_this(), round = ++round_](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || round != self->round_) return;
      self->armed_ = Clock::time_point::max();
      if (self->deadline_ == Clock::time_point::max()) return;
      const auto now = Clock::now();
      if (now >= self->deadline_) return self->tcp().close();
      self->Arm(now);
    });
  }

  // Between requests the idle time-out applies; from a request's first byte the header one;
  // before the first request's header has come, no more than the first request's bound.
  void WaitForRequest() {
    if (info_.slot) info_.slot->Busy(false);
    if (buffer_.size() > 0) return ReadHeader();
    Until(info_.Within(info_.Idle(options_.timeouts.idle, options_.timeouts)));
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close(false);
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.limits.header_bytes));
    parser_->body_limit(options_.limits.body_bytes);
    Until(info_.Within(options_.timeouts.header));
    // A header already read whole is parsed here, as the read would: its answer then waits for
    // no round through the reactor.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec && ec != http::error::need_more) return ReadFailed(ec);
      if (!ec && parser_->is_header_done()) return OnHeader();
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->ReadFailed(ec);
                              self->OnHeader();
                            });
  }

  void OnHeader() {
    info_.Served();
    if (info_.slot) info_.slot->Busy(true);
    auto& msg = parser_->get();
    if (!parser_->is_done() && EqualFold(msg[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, msg.version());
      Until(Clock::now() + options_.timeouts.write);
      http::async_write(stream_, *continue_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->Close(false);
        self->body_start_ = std::chrono::steady_clock::now();
        self->ReadBody();
      });
      return;
    }
    body_start_ = std::chrono::steady_clock::now();
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    Until(BodyDeadline(options_.timeouts, body_start_, Clock::now(), parser_->get().body().size()));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->ReadFailed(ec);
                            self->ReadBody();
                          });
  }

  // Errors of the request itself get an answer; a time-out or a vanished client does not.
  void ReadFailed(beast::error_code ec) {
    if (ec == http::error::header_limit) return Fail(431);
    if (ec == http::error::body_limit) return Fail(413);
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Fail(400);
    Close(false);
  }

  void Dispatch() {
    auto& msg = parser_->get();
    Request req;
    req.method.assign(msg.method_string());
    splitTarget(msg.target(), req.path, req.query);
    req.version_major = static_cast<int>(msg.version() / 10);
    req.version_minor = static_cast<int>(msg.version() % 10);
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.host.assign(msg[http::field::host]);
    req.body = std::move(msg.body());
    req.remote_address = info_.remote;
    req.tls = info_.tls;
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    token_ = req.headers.Has("Authorization");
    NoDeadline();
    // Answered within the handler's call, the reply is written at once; a worker's is posted back.
    Reply reply([self = this->shared_from_this()](Response&& r) {
      if (InHandler::Now(self.get())) return self->Write(std::move(r));
      asio::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable { self->Write(std::move(r)); });
    });
    InHandler here(this);
    try {
      (*handler_)(std::move(req), reply);
    } catch (const std::exception& e) {
      config::log.Error("http handler failed: ", e.what());
      reply(TextResponse(500, "Internal Server Error"));
    }
  }

  void Fail(int status) {
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    Write(TextResponse(status, StatusText(status)));
  }

  void Write(Response&& r) {
    response_ = std::move(r);
    info_.Answered(token_, response_);
    token_ = false;
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(response_.status));
    if (http::int_to_status(static_cast<unsigned>(response_.status)) == http::status::unknown)
      res_->reason(StatusText(response_.status));  // Beast names only the codes it knows
    for (const auto& [name, value] : response_.headers) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection"))
        continue;
      res_->insert(name, value);
    }
    if (!response_.headers.Has("Date")) res_->set(http::field::date, HTTPDate());
    std::string_view body = bodyless(response_.status) ? std::string_view() : response_.Body();
    if (head_) {
      res_->body() = {};
      if (!bodyless(response_.status)) res_->content_length(body.size());
    } else {
      res_->body() = std::span<const char>(body.data(), body.size());
      res_->prepare_payload();
    }
    res_->keep_alive(keep_alive_);
    Until(Clock::now() + options_.timeouts.write);
    http::async_write(stream_, *res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->res_.reset();
      ReleaseBody(self->response_);
      if (ec) return self->Close(false);
      if (!self->keep_alive_) return self->Close(true);
      self->response_ = {};
      self->parser_.reset();
      self->continue_.reset();
      self->WaitForRequest();
    });
  }

  void Close(bool graceful) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (graceful) {
        Until(Clock::now() + options_.timeouts.handshake);
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->tcp().close(); });
        return;
      }
    } else {
      beast::error_code ignored;
      tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    tcp().close();
  }

  Stream stream_;
  SharedHandler handler_;
  ListenOptions options_;
  ConnectionInfo info_;
  asio::steady_timer timer_;
  std::chrono::milliseconds step_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // when the timer's wait ends; max: none
  std::uint64_t round_ = 0;                             // the wait that counts
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::span_body<const char>>> res_;
  Response response_;
  std::chrono::steady_clock::time_point body_start_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  bool token_ = false;  // the request in hand carries a token
};

}  // namespace

void ServeHTTP1(TcpStream stream, SharedHandler handler, const ListenOptions& options, ConnectionInfo info) {
  std::make_shared<Http1Session<TcpStream>>(std::move(stream), std::move(handler), options, std::move(info))->Start();
}

void ServeHTTP1(TlsStream stream, SharedHandler handler, const ListenOptions& options, ConnectionInfo info) {
  std::make_shared<Http1Session<TlsStream>>(std::move(stream), std::move(handler), options, std::move(info))->Start();
}

}  // namespace server
