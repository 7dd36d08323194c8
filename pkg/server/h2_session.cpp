// HTTP/2 over nghttp2's server session, for REST clients (browsers, curl --http2), where each
// stream becomes one Request for the shared handler, and for gRPC clients, where each stream is
// one unary call served by the gRPC host: its length-prefixed message is collected here, the
// host reads it and runs the call through the dispatcher, and the reply goes back as headers, one
// message and trailers (or trailers alone for an error).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "internal/pkg/text/text.h"
#include "pkg/config/logger.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/grpc_host.h"
#include "pkg/server/listener_detail.h"
#include "pkg/server/workers.h"

namespace server {

namespace {

using text::EqualFold;

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

struct Stream {
  Request request;
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  bool too_large = false;
  bool dispatched = false;
  bool head = false;  // the request is handed on, so its method is kept here
  bool timed_out = false;
  std::size_t received = 0;  // body bytes, kept or dropped
  std::size_t held = 0;      // body bytes not yet given back to the connection's window
  Clock::time_point body_start;
  Clock::time_point deadline = Clock::time_point::max();  // for the request to arrive whole
  std::size_t header_list = 0;                            // the header bytes decoded so far, as HTTP/2 counts them
  Response response;
  std::size_t sent = 0;
  std::size_t reply_held = 0;  // reply bytes submitted and not sent yet
  bool waiting = false;        // whole, waiting for room among the connection's replies
  bool cut = false;            // its reply made no progress in time: reset, and its bytes dropped
  bool token = false;          // the request carries a token
  // What the streams of its token hold together, when it carries one.
  std::shared_ptr<ReplyBudget> token_budget;
  // Its places among its client's requests in hand (its address's, its token's), or its turn
  // for one while it waits.
  bool address_place = false, token_place = false;
  std::shared_ptr<ReplyBudget::Waiter> address_turn, token_turn;

  // A gRPC call's (the request's path names the method; its body collects the message).
  const Method* method = nullptr;
  Metadata metadata;
  std::unique_ptr<Call> call;  // past its token stage, from the headers
  std::string encoding;        // grpc-encoding
  std::optional<std::chrono::nanoseconds> timeout;
  Clock::time_point call_deadline = Clock::time_point::max();
  bool answered = false;     // the reply or the status is submitted: nothing more is read or sent
  bool stop_client = false;  // answered before the client's end: reset once the answer is out
};

// Response headers HTTP/2 forbids (connection-specific ones) or that the session sets itself.
bool skipOnH2(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") || EqualFold(name, "Proxy-Connection") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade") || EqualFold(name, "Content-Length");
}

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(TlsStream&& stream, EarlySettingsAck ack, SharedHandler handler, const GrpcHost* grpc,
            const ListenOptions& options, ConnectionInfo info)
      : stream_(std::move(stream)),
        ack_(std::move(ack)),
        handler_(std::move(handler)),
        grpc_(grpc),
        options_(options),
        info_(std::move(info)),
        peer_(GrpcPeer(info_.remote)),
        idle_(stream_.get_executor()),
        deadlines_(stream_.get_executor()) {}

  ~H2Session() {
    for (auto& [id, s] : streams_) {
      s->gone->store(true);
      Unhold(*s, s->reply_held);
      GiveUpPlaces(*s);
    }
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start(std::string initial) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Session::OnFrameSent);
    nghttp2_session_callbacks_set_send_data_callback(cb, &H2Session::SendData);
    // The connection's window bounds what its unfinished bodies hold together: a body's bytes
    // go back to it only when its request is handed on or dropped, never while it is buffered.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Close();
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
         grpc_ != nullptr ? grpc_->limits().streams : options_.limits.h2_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options_.limits.header_bytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    const auto window = std::clamp<std::size_t>(options_.limits.h2_body_buffer, NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE,
                                                NGHTTP2_MAX_WINDOW_SIZE);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(window));
    if (info_.slot)
      info_.slot->SetCut([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Close();
      });
    if (!Receive(initial.data(), initial.size())) return;
    Touch();
    ArmIdle();
    Read();
    Flush();
  }

 private:
  TcpStream& tcp() { return beast::get_lowest_layer(stream_); }

  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user);
    auto st = std::make_unique<Stream>();
    st->request.version_major = 2;
    st->request.version_minor = 0;
    st->request.remote_address = s.info_.remote;
    st->request.tls = true;
    st->request.gone = st->gone;
    s.Watch(*st, Clock::now() + s.options_.timeouts.header);
    s.streams_[frame->hd.stream_id] = std::move(st);
    s.Touch();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    Stream* st = self(user).find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    // The header list is summed as HPACK decodes it, as HTTP/2 counts it. Past the limit the
    // session advertised the stream is reset, and nghttp2 decodes the rest of the block without
    // handing it over (the table must stay in step): however often a block references a large
    // entry, it costs about the limit's worth of work.
    st->header_list += namelen + valuelen + 32;
    if (st->header_list > self(user).options_.limits.header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = st->request;
    if (self(user).grpc_ != nullptr) {
      // As gRPC hands metadata to a server: the transport's own headers kept back, binary
      // values decoded.
      if (n == ":path") {
        req.path.assign(v);
      } else if (n == "grpc-timeout") {
        st->timeout = ParseGrpcTimeout(v);
      } else if (n == "grpc-encoding") {
        st->encoding.assign(v);
      } else if (!n.starts_with(':') && !IsGrpcTransportHeader(n)) {
        if (!n.ends_with("-bin")) {
          st->metadata.emplace(std::string(n), std::string(v));
        } else if (auto bytes = text::DecodeBase64(v, {text::Alphabet::kStd, text::Padding::kOptional})) {
          st->metadata.emplace(std::string(n), std::move(*bytes));
        }
      }
      return 0;
    }
    if (n == ":method") {
      req.method.assign(v);
    } else if (n == ":path") {
      auto q = v.find('?');
      req.path.assign(v.substr(0, q));
      if (q != std::string_view::npos) req.query.assign(v.substr(q + 1));
    } else if (n == ":authority") {
      req.host.assign(v);
    } else if (!n.starts_with(':')) {
      if (n == "host" && req.host.empty()) req.host.assign(v);
      req.headers.Add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    auto& s = self(user);
    if (s.grpc_ != nullptr) {
      s.CallData(id, data, len);
      return 0;
    }
    Stream* st = s.find(id);
    if (st == nullptr) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    st->received += len;
    s.Watch(*st, BodyDeadline(s.options_.timeouts, st->body_start, Clock::now(), st->received));
    if (!st->too_large && st->received > s.options_.limits.body_bytes) {
      st->too_large = true;
      std::string().swap(st->request.body);
      s.GiveBack(*st);
      s.Submit(id, TextResponse(413, StatusText(413)));
    }
    if (st->too_large) {
      // Answered already: the rest is dropped as it comes (clients read the answer once they
      // have sent their whole body).
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    st->request.body.append(reinterpret_cast<const char*>(data), len);
    st->held += len;
    nghttp2_session_consume_stream(session, id, len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = self(user);
    const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (s.grpc_ != nullptr) {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        s.BeginCall(frame->hd.stream_id, ends);
      } else if (frame->hd.type == NGHTTP2_DATA && ends) {
        s.EndOfCall(frame->hd.stream_id);
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !ends) {
      if (Stream* st = s.find(frame->hd.stream_id)) {
        st->body_start = Clock::now();
        s.Watch(*st, st->body_start + s.options_.timeouts.body);
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends) {
      if (Stream* st = s.find(frame->hd.stream_id)) st->deadline = Clock::time_point::max();
      s.Dispatch(frame->hd.stream_id);
    }
    return 0;
  }

  // A call answered while its client still sends is told to stop once the answer has gone: a
  // reset submitted with the answer would drop the answer.
  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    Stream* st = self(user).find(frame->hd.stream_id);
    if (st != nullptr && st->stop_client && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& s = self(user);
    if (auto it = s.streams_.find(id); it != s.streams_.end()) {
      it->second->gone->store(true);
      s.GiveBack(*it->second);
      s.Unhold(*it->second, it->second->reply_held);
      s.GiveUpPlaces(*it->second);
      ReleaseBody(it->second->response);
      s.streams_.erase(it);
      s.Touch();
    }
    return 0;
  }

  // A reply's DATA frames are not copied into the session's buffer: the read callbacks only
  // size each frame, and SendData writes its header and its part of the body straight into the
  // bytes the connection writes next.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    if (st->cut) return NGHTTP2_ERR_DEFERRED;  // reset: its reset closes it
    const std::size_t n = std::min(length, st->response.Body().size() - st->sent);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (st->sent + n == st->response.Body().size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static ssize_t ReadMessage(nghttp2_session* session, std::int32_t id, std::uint8_t*, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    if (st->cut) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, st->response.body.size() - st->sent);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (st->sent + n == st->response.body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      static const nghttp2_nv kOk[] = {nv("grpc-status", "0")};
      nghttp2_submit_trailer(session, id, kOk, std::size(kOk));
    }
    return static_cast<ssize_t>(n);
  }

  // One DATA frame that a read callback sized: its header, padding as the frame says (none is
  // asked for), and the next `length` bytes of the stream's body. A full write buffer takes it on
  // the next Flush, so that one write holds about 64 KiB whatever the streams' windows.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                      nghttp2_data_source* source, void* user) {
    H2Session& s = self(user);
    if (s.out_.size() >= kWriteBytes) return NGHTTP2_ERR_WOULDBLOCK;
    auto* st = static_cast<Stream*>(source->ptr);
    const std::string_view body = st->response.Body().substr(st->sent, length);
    const std::size_t pad = frame->data.padlen;
    s.out_.append(reinterpret_cast<const char*>(framehd), 9);
    if (pad > 0) s.out_.push_back(static_cast<char>(pad - 1));
    s.out_.append(body);
    if (pad > 1) s.out_.append(pad - 1, '\0');
    s.Sent(*st, length);
    return 0;
  }

  static nghttp2_nv nv(std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  // The end of a call's headers: an unknown method is answered at once, as gRPC answers it, and
  // so is a call the token stage refuses, before anything of its message is read; otherwise the
  // message must come within the host's message time (and the call's deadline).
  void BeginCall(std::int32_t id, bool ends) {
    Stream* st = find(id);
    if (st == nullptr) return;
    const auto now = Clock::now();
    st->method = grpc_->dispatcher().Find(st->request.path);
    if (st->method == nullptr) return Answer(id, {grpc_->dispatcher().Unknown(st->request.path), {}});
    Deadline deadline;
    if (st->timeout) {
      st->call_deadline = now + *st->timeout;
      deadline = std::chrono::system_clock::now() + *st->timeout;
    }
    if (auto token = st->metadata.find("authorization"); token != st->metadata.end() && !token->second.empty()) {
      st->token = true;
      if (info_.slot) st->token_budget = info_.slot->TokenBudget(token->second);
    }
    Admission admitted = grpc_->dispatcher().Admit(*st->method, std::move(st->metadata), peer_, deadline);
    if (admitted.status.error_code() == grpc::StatusCode::UNAUTHENTICATED) Refused();
    if (!admitted.status.ok()) return Answer(id, {std::move(admitted.status), {}});
    st->call = std::move(admitted.call);
    if (ends) return Answer(id, {grpc::Status(grpc::StatusCode::INTERNAL, "no request message"), {}});
    st->body_start = now;
    WatchMessage(*st);
  }

  // A call's message must come at the body rate, within the host's message time and the call's
  // own deadline.
  void WatchMessage(Stream& st) {
    Watch(st, std::min({BodyDeadline(options_.timeouts, st.body_start, Clock::now(), st.received),
                        st.body_start + grpc_->limits().message, st.call_deadline}));
  }

  void CallData(std::int32_t id, const std::uint8_t* data, std::size_t len) {
    Stream* st = find(id);
    if (st == nullptr || st->method == nullptr || st->dispatched || st->waiting || st->answered) {
      nghttp2_session_consume(session_, id, len);  // a call already answered: the rest is dropped
      return;
    }
    st->received += len;
    st->request.body.append(reinterpret_cast<const char*>(data), len);
    st->held += len;
    nghttp2_session_consume_stream(session_, id, len);
    const std::string& body = st->request.body;
    if (body.size() < kGrpcMessagePrefix) {
      WatchMessage(*st);
      return;
    }
    if (body[0] != 0 && !(body[0] == 1 && AcceptedGrpcCompression(st->encoding))) {
      // gRPC refuses a message compressed with an encoding it lacks.
      if (body[0] == 1)
        return Answer(id, {grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                        "Compression algorithm '" + (st->encoding.empty() ? "identity" : st->encoding) +
                                            "' is disabled"),
                           {}});
      return Answer(id, {grpc::Status(grpc::StatusCode::INTERNAL, "invalid compressed flag"), {}});
    }
    const std::uint32_t length = GrpcMessageLength(body);
    if (length > kGrpcMaxMessage)
      return Answer(id, {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (" +
                                                                                std::to_string(length) + " vs. " +
                                                                                std::to_string(kGrpcMaxMessage) + ")"),
                         {}});
    if (body.size() >= kGrpcMessagePrefix + length) return Call(id);
    WatchMessage(*st);
  }

  // The client ended its side: without a whole message there is nothing to serve.
  void EndOfCall(std::int32_t id) {
    Stream* st = find(id);
    if (st == nullptr || st->method == nullptr || st->dispatched || st->waiting || st->answered) return;
    Answer(id, {grpc::Status(grpc::StatusCode::INTERNAL, "no request message"), {}});
  }

  // The message is whole: the call runs here when its method never blocks, else on the workers;
  // it waits while the connection's replies have no room.
  void Call(std::int32_t id, bool placed = false) {
    Stream* st = find(id);
    if (!placed && (!waiting_.empty() || !Placed(*st))) {
      st->deadline = Clock::time_point::max();
      if (st->call_deadline != Clock::time_point::max()) Watch(*st, st->call_deadline);
      return Wait(*st, id);
    }
    st->dispatched = true;
    GiveBack(*st);  // the message is the call's now
    st->deadline = Clock::time_point::max();
    if (st->call_deadline != Clock::time_point::max()) Watch(*st, st->call_deadline);
    std::string encoding = st->request.body[0] == 1 ? st->encoding : std::string();
    GrpcJob job{.method = st->method,
                .body = std::move(st->request.body),
                .encoding = std::move(encoding),
                .call = std::move(st->call)};
    const Dispatcher& dispatcher = grpc_->dispatcher();
    // A compressed message is inflated on the workers, whatever its size on the wire.
    const std::size_t message = job.encoding.empty() ? job.body.size() - kGrpcMessagePrefix : SIZE_MAX;
    if (st->method->RunsInline(message)) return Answer(id, ServeGrpcCall(dispatcher, job));
    ++pending_;
    grpc_->workers().Post(
        [self = shared_from_this(), id, job = std::move(job), gone = st->gone, &dispatcher]() mutable {
          // A call the client cancelled while it waited is not run.
          GrpcAnswer answer = gone->load() ? GrpcAnswer{} : ServeGrpcCall(dispatcher, job);
          asio::post(self->stream_.get_executor(), [self, id, answer = std::move(answer)]() mutable {
            --self->pending_;
            self->Touch();
            self->Answer(id, std::move(answer));
            self->Flush();
          });
        });
  }

  // Submits the call's reply (headers, message, trailers) or its status (trailers alone).
  void Answer(std::int32_t id, GrpcAnswer&& answer) {
    Stream* st = find(id);
    if (st == nullptr || st->answered || closed_) return;
    st->answered = true;
    if (answer.authenticated) info_.TokenAnswered(true);
    st->deadline = Clock::time_point::max();
    std::string().swap(st->request.body);
    GiveBack(*st);
    static constexpr std::string_view kStatus = ":status", kOk = "200", kType = "content-type",
                                      kGrpc = "application/grpc", kAccept = "grpc-accept-encoding";
    if (answer.status.ok()) {
      st->response.body = std::move(answer.message);
      Hold(*st, st->response.body.size());
      const nghttp2_nv nva[] = {nv(kStatus, kOk), nv(kType, kGrpc), nv(kAccept, kGrpcAcceptedEncodings)};
      nghttp2_data_provider provider;
      provider.source.ptr = st;
      provider.read_callback = &H2Session::ReadMessage;
      nghttp2_submit_response(session_, id, nva, std::size(nva), &provider);
      // The reply's bytes count before its places go back.
      GiveUpPlaces(*st);
      return;
    }
    const std::string code = std::to_string(static_cast<int>(answer.status.error_code()));
    const std::string message = EncodeGrpcMessage(answer.status.error_message());
    const std::string details =
        answer.status.error_details().empty()
            ? std::string()
            : text::EncodeBase64(answer.status.error_details(), {text::Alphabet::kStd, text::Padding::kRaw});
    std::vector<nghttp2_nv> nva = {nv(kStatus, kOk), nv(kType, kGrpc), nv(kAccept, kGrpcAcceptedEncodings),
                                   nv("grpc-status", code)};
    if (!message.empty()) nva.push_back(nv("grpc-message", message));
    if (!details.empty()) nva.push_back(nv("grpc-status-details-bin", details));
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    // A client still sending is told to stop: the call is over.
    st->stop_client = true;
    GiveUpPlaces(*st);
  }

  void Dispatch(std::int32_t id, bool placed = false) {
    Stream* st = find(id);
    if (st == nullptr || st->too_large || st->dispatched) return;
    if (!st->token) {
      if (auto token = st->request.headers.Get("authorization"); !token.empty()) {
        st->token = true;
        if (info_.slot) st->token_budget = info_.slot->TokenBudget(token);
      }
    }
    // A request that comes while others wait goes behind them.
    if (!placed && (!waiting_.empty() || !Placed(*st))) return Wait(*st, id);
    st->dispatched = true;
    GiveBack(*st);  // the body is the handler's now
    st->head = st->request.method == "HEAD";
    ++pending_;
    // Answered within the handler's call, the reply is submitted here; whatever brought the
    // request (the read, the hand-on of waiting ones) writes it out next.
    Reply reply([self = shared_from_this(), id, st](Response&& r) {
      if (InHandler::Now(st)) return self->Answered(id, std::move(r));
      asio::post(self->stream_.get_executor(), [self, id, r = std::move(r)]() mutable {
        self->Answered(id, std::move(r));
        self->Flush();
      });
    });
    InHandler here(st);
    try {
      (*handler_)(std::move(st->request), reply);
    } catch (const std::exception& e) {
      config::log.Error("http handler failed: ", e.what());
      reply(TextResponse(500, "Internal Server Error"));
    }
  }

  void Answered(std::int32_t id, Response&& r) {
    --pending_;
    Touch();
    Stream* st = find(id);
    if (st == nullptr) return;
    info_.Answered(st->token, r);
    if (st->token && info_.refused && !info_.authenticated) ArmIdle();  // the idle bound may be shorter now
    // The reply's bytes count before its place goes back, so that the next request sees them.
    Submit(id, std::move(r));
    GiveUpPlaces(*st);
  }

  // A request was refused for its token: the idle bound may be shorter now.
  void Refused() {
    info_.TokenAnswered(false);
    if (!info_.authenticated) ArmIdle();
  }

  void Submit(std::int32_t id, Response&& r) {
    Stream* st = find(id);
    if (st == nullptr || closed_) return;
    st->response = std::move(r);
    const bool head = st->head;
    const int status = st->response.status;
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    std::string_view body = bodyless ? std::string_view() : st->response.Body();
    // nghttp2 copies the fields as they are submitted, and lowers the names as it does: they are
    // given as they are.
    thread_local std::vector<nghttp2_nv> nva;
    const auto& headers = st->response.headers;
    nva.clear();
    char statusText[16], length[24];
    const auto statusEnd = std::to_chars(statusText, statusText + sizeof statusText, status).ptr;
    nva.push_back(nv(":status", std::string_view(statusText, statusEnd - statusText)));
    for (const auto& [name, value] : headers)
      if (!skipOnH2(name)) nva.push_back(nv(name, value));
    if (!headers.Has("Date")) nva.push_back(nv("date", HTTPDate()));
    if (!bodyless) {
      const auto lengthEnd = std::to_chars(length, length + sizeof length, body.size()).ptr;
      nva.push_back(nv("content-length", std::string_view(length, lengthEnd - length)));
    }
    if (bodyless || head || body.empty()) {
      nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider provider;
      provider.source.ptr = st;
      provider.read_callback = &H2Session::ReadBody;
      nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
      Hold(*st, body.size());
    }
  }

  // Room for one more request in hand among the replies of the connection (what they hold for
  // the client, and a reserve for each reply still being made), then a place among its client
  // address's and its token's requests in hand, taken in that order. A request that finds none
  // for its client waits its turn there, asleep, and is woken once the place is taken for it.
  bool Placed(Stream& st) {
    if (!ReplyBudget::Room(held_reply_, static_cast<std::size_t>(pending_), kReplyReserve,
                           options_.limits.h2_reply_buffer))
      return false;
    struct Part {
      ReplyBudget* budget;
      bool& place;
      std::shared_ptr<ReplyBudget::Waiter>& turn;
    };
    const Part parts[] = {{info_.slot ? &info_.slot->AddressBudget() : nullptr, st.address_place, st.address_turn},
                          {st.token_budget.get(), st.token_place, st.token_turn}};
    for (const Part& p : parts) {
      if (p.budget == nullptr || p.place) continue;
      if (p.turn ? !p.budget->Taken(p.turn)
                 : !p.budget->Take(kReplyReserve, options_.limits.client_reply_buffer, wake(), p.turn))
        return false;
      p.turn.reset();
      p.place = true;
    }
    return true;
  }

  // Posts a flush to the session's thread, for as long as the session lives.
  std::function<void()> wake() {
    return [weak = weak_from_this(), executor = stream_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->Flush();
      });
    };
  }

  // The stream's request is answered or gone: its places go back, and its turns end.
  void GiveUpPlaces(Stream& st) {
    ReplyBudget* address = info_.slot ? &info_.slot->AddressBudget() : nullptr;
    if (address != nullptr) giveUp(*address, st.address_place, st.address_turn);
    if (st.token_budget) giveUp(*st.token_budget, st.token_place, st.token_turn);
  }
  static void giveUp(ReplyBudget& budget, bool& place, std::shared_ptr<ReplyBudget::Waiter>& turn) {
    if (place) budget.Add(0, -1);
    place = false;
    budget.Leave(turn);
  }

  // A whole request that finds no room waits in arrival order.
  void Wait(Stream& st, std::int32_t id) {
    if (st.waiting) return;
    st.waiting = true;
    waiting_.push_back(id);
  }

  // Hands on the waiting requests that now have room, oldest first.
  void HandOnWaiting() {
    while (!waiting_.empty() && !closed_ && !fatal_) {
      const std::int32_t id = waiting_.front();
      Stream* st = find(id);
      if (st != nullptr && st->waiting && !st->answered && !st->timed_out && !Placed(*st)) break;
      waiting_.pop_front();
      if (st == nullptr || !st->waiting) continue;
      st->waiting = false;
      if (st->answered || st->timed_out) {
        GiveUpPlaces(*st);
        continue;
      }
      if (grpc_ != nullptr) {
        Call(id, true);
      } else {
        Dispatch(id, true);
      }
    }
  }

  // A reply's bytes from its submission until they are written: counted for the connection's
  // room and the listeners' total, and watched for progress (the write bound).
  void Hold(Stream& st, std::size_t bytes) {
    if (bytes == 0) return;
    st.reply_held += bytes;
    held_reply_ += bytes;
    if (info_.slot) info_.slot->Hold(static_cast<std::ptrdiff_t>(bytes));
    if (st.token_budget) st.token_budget->Add(static_cast<std::ptrdiff_t>(bytes), 0);
    Watch(st, Clock::now() + options_.timeouts.write);
  }
  void Unhold(Stream& st, std::size_t bytes) {
    bytes = std::min(bytes, st.reply_held);
    if (bytes == 0) return;
    st.reply_held -= bytes;
    held_reply_ -= bytes;
    if (info_.slot) info_.slot->Hold(-static_cast<std::ptrdiff_t>(bytes));
    if (st.token_budget) st.token_budget->Add(-static_cast<std::ptrdiff_t>(bytes), 0);
  }
  // `n` bytes of the stream's reply go out: progress, until it is all out.
  void Sent(Stream& st, std::size_t n) {
    st.sent += n;
    Unhold(st, n);
    if (st.reply_held == 0) {
      st.deadline = Clock::time_point::max();
    } else if (n > 0) {
      Watch(st, Clock::now() + options_.timeouts.write);
    }
  }

  bool Receive(const char* data, std::size_t size) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv < 0) {
      // A fatal error (a flood, too many CONTINUATION frames, a broken frame): nothing more is
      // read. The session ends with GOAWAY, and the socket closes once it is written (or the
      // write time-out passes for a client that does not read).
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);  // nothing new when one is queued
      fatal_ = true;
      Flush();
      return false;
    }
    return true;
  }

  void Read() {
    stream_.async_read_some(asio::buffer(read_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      bool ok = true;
      if (self->ack_.Done()) {
        ok = self->Receive(self->read_buf_.data(), n);
      } else {
        std::string passed = self->ack_.Filter(std::string_view(self->read_buf_.data(), n));
        ok = self->Receive(passed.data(), passed.size());
      }
      if (!ok) return;
      self->Flush();
      if (!self->closed_) self->Read();
    });
  }

  // Writes what the session has to send, one write at a time; closes when the session is done.
  void Flush() {
    if (closed_) return;
    HandOnWaiting();
    if (writing_) return;
    out_.clear();
    while (out_.size() < kWriteBytes) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      if (fatal_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) Close();
      return;
    }
    writing_ = true;
    tcp().expires_after(options_.timeouts.write);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->tcp().expires_never();
      if (ec) return self->Close();
      self->Flush();
    });
  }

  // Something happened on the connection: the idle time runs from now, and the table learns
  // whether a request is in progress.
  void Touch() {
    last_active_ = std::chrono::steady_clock::now();
    const bool busy = !streams_.empty() || pending_ > 0;
    if (busy != busy_ && info_.slot) info_.slot->Busy(busy);
    busy_ = busy;
  }

  // gRPC clients keep their channels open between calls much longer than browsers; a connection
  // whose calls were all refused for their token is not kept long.
  std::chrono::milliseconds idleTime() const {
    return info_.Idle(grpc_ != nullptr ? options_.timeouts.grpc_idle : options_.timeouts.idle, options_.timeouts);
  }

  // The stream's buffered body bytes open the connection's window again.
  void GiveBack(Stream& st) {
    if (st.held > 0) nghttp2_session_consume_connection(session_, st.held);
    st.held = 0;
  }

  // A request must arrive whole by its deadline: its headers within the header time-out, its
  // body at the body rate. One timer serves all streams, set for the earliest deadline; a later
  // one is seen when it fires.
  void Watch(Stream& st, Clock::time_point deadline) {
    st.deadline = deadline;
    if (closed_ || (deadlines_set_ && deadlines_.expiry() <= deadline)) return;
    deadlines_set_ = true;
    deadlines_.expires_at(deadline);
    deadlines_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->deadlines_set_ = false;
      self->ResetLateStreams();
    });
  }

  void ResetLateStreams() {
    const auto now = Clock::now();
    Stream* next = nullptr;
    for (auto& [id, st] : streams_) {
      if (st->timed_out || st->deadline == Clock::time_point::max()) continue;
      if (st->deadline <= now) {
        if (grpc_ != nullptr && !st->answered && st->call_deadline <= now) {
          Answer(id, {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), {}});
          continue;
        }
        st->timed_out = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        // A reply its client does not take (its window shut) is dropped now, not once the
        // reset has gone out.
        if (st->reply_held > 0) {
          st->cut = true;
          Unhold(*st, st->reply_held);
          ReleaseBody(st->response);
        }
      } else if (next == nullptr || st->deadline < next->deadline) {
        next = st.get();
      }
    }
    if (next != nullptr) Watch(*next, next->deadline);
    Flush();
  }

  // Idle means no stream open: the time-out runs from the last stream's end, whatever else
  // (pings, settings, a trickle of bytes) the client sends meanwhile.
  void ArmIdle() {
    const auto now = std::chrono::steady_clock::now();
    idle_.expires_at(std::max(last_active_ + idleTime(), now + std::min(idleTime(), std::chrono::milliseconds(1000))));
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      auto quiet = std::chrono::steady_clock::now() - self->last_active_;
      if (self->streams_.empty() && self->pending_ == 0 && quiet >= self->idleTime()) {
        nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
        self->Flush();
        return;
      }
      self->ArmIdle();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      s->gone->store(true);
      Unhold(*s, s->reply_held);
      GiveUpPlaces(*s);
      ReleaseBody(s->response);
    }
    idle_.cancel();
    deadlines_.cancel();
    tcp().close();
  }

  TlsStream stream_;
  EarlySettingsAck ack_;
  SharedHandler handler_;
  const GrpcHost* grpc_;  // null: a REST connection
  ListenOptions options_;
  ConnectionInfo info_;
  std::string peer_;  // the call's peer as gRPC names it, "ipv4:127.0.0.1:5000"
  asio::steady_timer idle_;
  asio::steady_timer deadlines_;
  bool deadlines_set_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::array<char, 16 * 1024> read_buf_{};
  // About what one write of the connection holds.
  static constexpr std::size_t kWriteBytes = 64 * 1024;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  bool fatal_ = false;                // the session failed: close once what it has to send is written
  bool busy_ = false;                 // a stream open or a request in hand, as the table knows it
  int pending_ = 0;                   // requests handed on and not answered yet
  std::size_t held_reply_ = 0;        // reply bytes submitted and not written yet
  std::deque<std::int32_t> waiting_;  // whole requests waiting for room, oldest first
  std::chrono::steady_clock::time_point last_active_;
};

}  // namespace

void ServeH2(TlsStream stream, std::string initial, EarlySettingsAck ack, SharedHandler handler, const GrpcHost* grpc,
             const ListenOptions& options, ConnectionInfo info) {
  std::make_shared<H2Session>(std::move(stream), std::move(ack), std::move(handler), grpc, options, std::move(info))
      ->Start(std::move(initial));
}

}  // namespace server
