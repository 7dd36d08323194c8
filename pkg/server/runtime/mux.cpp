#include "pkg/server/runtime/mux.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "google/api/annotations.pb.h"
#include "internal/pkg/text/text.h"
#include "pkg/server/dispatcher.h"
#include "pkg/server/reply_blocks.h"
#include "pkg/server/runtime/params.h"

namespace runtime {

namespace pb = google::protobuf;

namespace {

using Clock = std::chrono::system_clock;

// "grpc-metadata-foo-bin" -> "Grpc-Metadata-Foo-Bin", as header names are shown.
std::string canonicalName(std::string_view s) {
  std::string out = text::ToLower(s);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = c == '-';
  }
  return out;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// The standard request headers that pass as "grpcgateway-" + name.
bool isPermanentHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Accept",
                                                "Accept-Charset",
                                                "Accept-Language",
                                                "Accept-Ranges",
                                                "Authorization",
                                                "Cache-Control",
                                                "Content-Type",
                                                "Cookie",
                                                "Date",
                                                "Expect",
                                                "From",
                                                "Host",
                                                "If-Match",
                                                "If-Modified-Since",
                                                "If-None-Match",
                                                "If-Schedule-Tag-Match",
                                                "If-Unmodified-Since",
                                                "Max-Forwards",
                                                "Origin",
                                                "Pragma",
                                                "Referer",
                                                "User-Agent",
                                                "Via",
                                                "Warning"};
  for (auto n : kNames)
    if (text::EqualFold(n, name)) return true;
  return false;
}

// gRPC's timeout form: up to eight digits and a unit (H, M, S, m, u, n).
std::optional<std::chrono::nanoseconds> parseTimeout(std::string_view s) {
  if (s.size() < 2 || s.size() > 9) return std::nullopt;
  std::chrono::nanoseconds unit;
  switch (s.back()) {
    case 'H': unit = std::chrono::hours(1); break;
    case 'M': unit = std::chrono::minutes(1); break;
    case 'S': unit = std::chrono::seconds(1); break;
    case 'm': unit = std::chrono::milliseconds(1); break;
    case 'u': unit = std::chrono::microseconds(1); break;
    case 'n': unit = std::chrono::nanoseconds(1); break;
    default: return std::nullopt;
  }
  auto n = ParseSigned(s.substr(0, s.size() - 1), 10, 64);
  if (!n) return std::nullopt;
  // Eight digits of hours overflow nanoseconds (and the clock); a century is as good as never.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  if (*n > kLongest / unit) return kLongest;
  if (*n < -(kLongest / unit)) return -kLongest;
  return unit * *n;
}

// "ip:port" or "[ip6]:port" -> the address alone.
std::string hostOf(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    return std::string(address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const auto colon = address.rfind(':');
  return std::string(address.substr(0, colon));
}

// The media type of a Content-Type value, lower case; empty when it does not parse.
std::string mediaType(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return {};
  for (char c : type)
    if (c <= ' ' || c == '"' || c == '(' || c == ')' || c == ',' || c == ':' || c == '<' || c == '>' || c == '@' ||
        c == '[' || c == '\\' || c == ']' || c == '?' || c == '=' || c == '{' || c == '}' || c == 127)
      return {};
  if (type.find('/', slash + 1) != std::string_view::npos) return {};
  return text::ToLower(type);
}

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// A POST form may name another method and may reach a route of another method.
bool isFormPost(const server::Request& r) { return r.method == "POST" && r.headers.Get("Content-Type") == kFormType; }

// The gateway's own JSON texts: every control byte as \u00XX, invalid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s) {
  text::AppendJsonQuoted(out, s, {text::JsonEscapes::Short::kNone, false, true});
}

std::size_t workerCount() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(8, 4 * static_cast<std::size_t>(cores));
}

void sharedPool(std::function<void()> work) {
  // Never destroyed: a call may still run while the process ends.
  static auto* pool = new boost::asio::thread_pool(workerCount());
  boost::asio::post(*pool, std::move(work));
}

// `reply`: the bound is the reply's, which the caller can page, export or raise.
[[nodiscard]] grpc::Status tooLarge(std::size_t bytes, std::size_t limit = kMaxMessageBytes, bool reply = false) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "grpc: received message larger than max (" + std::to_string(bytes) + " vs. " +
                          std::to_string(limit) + ")" + (reply ? std::string(server::kReplyTooLargeAdvice) : ""));
}

// The most room an answer's text is given before it is written, per byte of its message: JSON
// with every field written takes several bytes for each of the wire form's.
constexpr std::size_t kTextPerWireByte = 16;

// The header metadata of a gRPC reply, forwarded as "Grpc-Metadata-" + key.
void forwardHeaderMetadata(server::Response& r) { r.headers.Add("Grpc-Metadata-Content-Type", "application/grpc"); }

}  // namespace

int HTTPStatusFromCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return 200;
    case grpc::StatusCode::CANCELLED: return 408;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE: return 400;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return 504;
    case grpc::StatusCode::NOT_FOUND: return 404;
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::ABORTED: return 409;
    case grpc::StatusCode::PERMISSION_DENIED: return 403;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return 429;
    case grpc::StatusCode::UNIMPLEMENTED: return 501;
    case grpc::StatusCode::UNAVAILABLE: return 503;
    case grpc::StatusCode::UNAUTHENTICATED: return 401;
    default: return 500;
  }
}

std::string ErrorBody(const grpc::Status& status) {
  std::string out = "{\"code\":" + std::to_string(static_cast<int>(status.error_code())) + ",\"message\":";
  appendJsonString(out, status.error_message());
  out += ",\"details\":[]}";
  return out;
}

server::Response ErrorResponse(const grpc::Status& status, const Marshaler& out) {
  server::Response r;
  r.status = HTTPStatusFromCode(status.error_code());
  r.headers.Add("Content-Type", std::string(out.ContentType()));
  r.body = ErrorBody(status);
  return r;
}

result::Kept<CallMetadata, grpc::Status> IncomingMetadata(const server::Request& request, CallDeadline& deadline) {
  CallMetadata md;
  for (const auto& [name, value] : request.headers) {
    if (name.starts_with(':') || text::EqualFold(name, "Host")) continue;
    if (text::EqualFold(name, "Authorization")) md.emplace("authorization", value);
    // The key is made in one string: every call reads these headers.
    std::string_view rest;
    std::string_view prefix;
    if (isPermanentHeader(name)) {
      rest = name;
      prefix = "grpcgateway-";
    } else if (text::HasPrefixFold(name, "Grpc-Metadata-")) {
      rest = std::string_view(name).substr(14);
    } else {
      continue;
    }
    std::string key;
    key.resize_and_overwrite(prefix.size() + rest.size(), [&](char* k, std::size_t) {
      std::copy(prefix.begin(), prefix.end(), k);
      std::transform(rest.begin(), rest.end(), k + prefix.size(), [](char c) { return text::ToLower(c); });
      return prefix.size() + rest.size();
    });
    if (endsWithFold(name, "-Bin")) {
      auto decoded = DecodeBase64Header(value);
      if (!decoded)
        return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                            "invalid binary header " + canonicalName(name) + ": " + decoded.error()));
      md.emplace(std::move(key), std::move(*decoded));
    } else {
      md.emplace(std::move(key), value);
    }
  }
  if (const auto timeout = request.headers.Get("Grpc-Timeout"); !timeout.empty()) {
    const auto d = parseTimeout(timeout);
    if (!d)
      return std::unexpected(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid grpc-timeout: " + std::string(timeout)));
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*d);
  }
  if (const auto host = request.headers.Get("X-Forwarded-Host"); !host.empty())
    md.emplace("x-forwarded-host", host);
  else if (!request.host.empty())
    md.emplace("x-forwarded-host", request.host);
  if (!request.remote_address.empty()) {
    const std::string ip = hostOf(request.remote_address);
    const auto forwarded = request.headers.Get("X-Forwarded-For");
    md.emplace("x-forwarded-for", forwarded.empty() ? ip : std::string(forwarded) + ", " + ip);
  }
  return md;
}

ServeMux::ServeMux(const server::Dispatcher* dispatcher, std::string unavailable, Executor executor)
    : dispatcher_(dispatcher),
      unavailable_(std::move(unavailable)),
      executor_(executor ? std::move(executor) : Executor(sharedPool)) {}

void ServeMux::SetMarshaler(std::string media_type, std::shared_ptr<const Marshaler> marshaler) {
  marshalers_[std::move(media_type)] = std::move(marshaler);
}

void ServeMux::SetReplyLimit(std::function<std::size_t(const pb::Message& request)> limit) {
  reply_limit_ = std::move(limit);
}

result::Kept<void, std::string> ServeMux::Handle(const pb::MethodDescriptor& descriptor, const server::Method* method,
                                                 bool empty_body_absent) {
  if (!descriptor.options().HasExtension(google::api::http)) return {};
  const google::api::HttpRule& top = descriptor.options().GetExtension(google::api::http);
  std::vector<const google::api::HttpRule*> rules{&top};
  for (const auto& extra : top.additional_bindings()) rules.push_back(&extra);
  for (const google::api::HttpRule* rule : rules) {
    std::string verb, path;
    switch (rule->pattern_case()) {
      case google::api::HttpRule::kGet: verb = "GET", path = rule->get(); break;
      case google::api::HttpRule::kPut: verb = "PUT", path = rule->put(); break;
      case google::api::HttpRule::kPost: verb = "POST", path = rule->post(); break;
      case google::api::HttpRule::kDelete: verb = "DELETE", path = rule->delete_(); break;
      case google::api::HttpRule::kPatch: verb = "PATCH", path = rule->patch(); break;
      case google::api::HttpRule::kCustom: verb = rule->custom().kind(), path = rule->custom().path(); break;
      default: return std::unexpected("method " + descriptor.full_name() + " has an HTTP rule without a path");
    }
    auto pattern = Pattern::Compile(path);
    if (!pattern) return std::unexpected(pattern.error());
    if (!rule->body().empty() && rule->body() != "*" &&
        descriptor.input_type()->FindFieldByName(rule->body()) == nullptr)
      return std::unexpected("method " + descriptor.full_name() + ": no body field " + rule->body());
    index_.Add(*pattern);
    routes_.push_back(
        Route{std::move(verb), std::move(*pattern), rule->body(), &descriptor, method, empty_body_absent});
  }
  return {};
}

ServeMux::Choice ServeMux::marshalers(const server::Request& request) const {
  const Marshaler* in = nullptr;
  const Marshaler* out = nullptr;
  // Every call asks: the fields are read where they are.
  for (const auto& [name, value] : request.headers) {
    if (out == nullptr && text::EqualFold(name, "Accept")) {
      if (auto it = marshalers_.find(value); it != marshalers_.end() && value != "*") out = it->second.get();
    } else if (in == nullptr && text::EqualFold(name, "Content-Type")) {
      const std::string media = mediaType(value);
      if (media.empty()) continue;
      if (auto it = marshalers_.find(media); it != marshalers_.end()) in = it->second.get();
    }
  }
  if (in == nullptr) {
    static const JSONPb fallback;
    auto it = marshalers_.find("*");
    in = it != marshalers_.end() ? it->second.get() : &fallback;
  }
  if (out == nullptr) out = in;
  return {in, out};
}

void ServeMux::RoutingError(const server::Request& request, const server::Reply& reply, int http_status) const {
  const Marshaler& out = *marshalers(request).out;
  switch (http_status) {
    case 400: return reply(ErrorResponse(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Bad Request"), out));
    case 405: return reply(ErrorResponse(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Method Not Allowed"), out));
    default: return reply(ErrorResponse(grpc::Status(grpc::StatusCode::NOT_FOUND, "Not Found"), out));
  }
}

void ServeMux::Serve(server::Request request, server::Reply reply) const {
  std::vector<std::string> segments;
  if (!SplitPath(request.path, segments)) return RoutingError(request, reply, 400);

  std::string verb = request.method;
  bool formParsed = false;
  if (const auto override = request.headers.Get("X-HTTP-Method-Override"); !override.empty() && isFormPost(request)) {
    verb = text::ToUpper(override);
    formParsed = true;
  }
  PathParams params;
  const Route* found = nullptr;
  const auto matches = [&](bool same_verb) {
    return [&, same_verb](std::size_t i) {
      const Route& route = routes_[i];
      if ((route.verb == verb) != same_verb || !route.pattern.Match(segments, params)) return false;
      found = &route;
      return true;
    };
  };
  if (index_.Each(segments, matches(true)))
    return handle(*found, std::move(request), std::move(params), formParsed, std::move(reply));
  if (index_.Each(segments, matches(false))) {
    // Only a form POST itself falls back: one that named another method by its override must
    // not run this route (a DELETE without a route must not become a create).
    if (verb == "POST" && isFormPost(request))
      return handle(*found, std::move(request), std::move(params), true, std::move(reply));
    return RoutingError(request, reply, 405);
  }
  RoutingError(request, reply, 404);
}

server::Handler ServeMux::AsHandler() const {
  auto self = std::make_shared<const ServeMux>(*this);
  return [self](server::Request request, server::Reply reply) { self->Serve(std::move(request), std::move(reply)); };
}

void ServeMux::handle(const Route& route, server::Request request, PathParams params, bool form_parsed,
                      server::Reply reply) const {
  // A method that never blocks, with a small body, is served on the listener's thread, as its
  // gRPC call is: the hand-off to a worker and back would cost more than the call.
  if (route.method != nullptr && dispatcher_ != nullptr && route.method->RunsInline(request.body.size()))
    return call(route, request, params, form_parsed, reply);
  // Decoding and the call run on the workers: a big body or a slow method must not hold the
  // listener's threads.
  // Served through AsHandler, the work keeps this mux alive itself.
  std::shared_ptr<const ServeMux> keep = weak_from_this().lock();
  executor_([this, keep = std::move(keep), &route, request = std::move(request), params = std::move(params),
             form_parsed, reply = std::move(reply)]() mutable {
    // A request whose client went while it waited for a worker is not served: nobody reads it.
    if (request.gone->load()) return;
    call(route, request, params, form_parsed, reply);
  });
}

grpc::Status ServeMux::decode(const Route& route, const server::Request& request, const PathParams& params,
                              bool form_parsed, const Marshaler& in, pb::Message& message,
                              const CallDeadline& deadline) const {
  auto invalid = [](std::string text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text)); };

  // A form body is held to its bounds before any of it is read: a route without a token (the
  // token's) reads its form for anyone.
  if (!request.body.empty() && mediaType(request.headers.Get("Content-Type")) == kFormType) {
    if (form_bounds_.bytes != 0 && request.body.size() > form_bounds_.bytes)
      return invalid("the form is larger than " + std::to_string(form_bounds_.bytes) +
                     " bytes (server.max_form_bytes)");
    if (form_bounds_.fields != 0 && CountPairs(request.body) > form_bounds_.fields)
      return invalid("the form has more than " + std::to_string(form_bounds_.fields) +
                     " fields (server.max_form_fields)");
  }

  // A form POST that reached this route by its override or by fallback gives its form as the
  // parameters; the body is then used up.
  Values form;
  if (form_parsed) {
    auto parsed = ParseQuery(request.body);
    if (!parsed) return invalid(parsed.error());
    form = std::move(*parsed);
  }

  if (!route.body.empty()) {
    const std::string_view body = form_parsed ? std::string_view() : std::string_view(request.body);
    if (route.body == "*") {
      if (auto ok = in.Decode(body, message); !ok) return invalid(ok.error());
    } else {
      const pb::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(route.body);
      if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) {
        // A field that is not one message is read as the member of a request object.
        if (dynamic_cast<const FORMPb*>(&in) != nullptr) return invalid("not proto message");
        const auto start = body.find_first_not_of(" \t\r\n");
        if (start != std::string_view::npos) {
          std::string wrapped = "{";
          appendJsonString(wrapped, field->json_name());
          wrapped += ":";
          wrapped += body.substr(start);
          wrapped += "}";
          std::unique_ptr<pb::Message> holder(message.New());
          if (auto ok = in.Decode(wrapped, *holder); !ok) return invalid(ok.error());
          message.GetReflection()->ClearField(&message, field);
          std::vector<const pb::FieldDescriptor*> one{field};
          message.GetReflection()->SwapFields(&message, holder.get(), one);
        }
      } else if (!route.empty_body_absent || body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        pb::Message* target = message.GetReflection()->MutableMessage(&message, field);
        if (auto ok = in.Decode(body, *target); !ok) return invalid(ok.error());
      }
    }
  }

  FieldPaths bound;
  for (const auto& name : route.pattern.variables()) {
    const auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    if (it == params.end()) return invalid("missing parameter " + name);
    if (auto ok = SetPathParameter(message, name, it->second); !ok)
      return invalid("type mismatch, parameter: " + name + ", error: " + ok.error());
    std::vector<std::string> path;
    std::string_view rest = name;
    while (true) {
      const auto dot = rest.find('.');
      path.emplace_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    bound.push_back(std::move(path));
  }

  if (route.body.empty()) {
    // Parameters can only fill a field the path left free; a request without one reads none.
    const pb::Descriptor* d = message.GetDescriptor();
    bool freeField = false;
    for (int i = 0; i < d->field_count() && !freeField; ++i) {
      freeField = std::none_of(bound.begin(), bound.end(),
                               [&](const auto& p) { return p.size() == 1 && p[0] == d->field(i)->name(); });
    }
    if (freeField) {
      Values values = std::move(form);
      if (!form_parsed && (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") &&
          mediaType(request.headers.Get("Content-Type")) == kFormType) {
        auto parsed = ParseQuery(request.body);
        if (!parsed) return invalid(parsed.error());
        values = std::move(*parsed);
      }
      auto query = ParseQuery(request.query);
      if (!query) return invalid(query.error());
      if (values.empty())
        values = std::move(*query);
      else
        values.Append(*query);
      if (auto ok = PopulateQueryParameters(message, values, bound); !ok) return invalid(ok.error());
    }
  }

  if (const std::size_t size = message.ByteSizeLong(); size > kMaxMessageBytes) return tooLarge(size);
  if (deadline && *deadline <= Clock::now())
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  return grpc::Status::OK;
}

void ServeMux::call(const Route& route, const server::Request& request, const PathParams& params, bool form_parsed,
                    const server::Reply& reply) const {
  const Choice m = marshalers(request);
  auto fail = [&](grpc::Status status) { reply(ErrorResponse(status, *m.out)); };

  CallDeadline deadline;
  auto metadata = IncomingMetadata(request, deadline);
  if (!metadata) return fail(metadata.error());
  // As a failed dial would: nothing of the request is read for a call that cannot be made.
  if (route.method == nullptr || dispatcher_ == nullptr)
    return fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, unavailable_));

  // The chain builds the request only once the caller is authenticated. A request that cannot
  // be built is answered as the gateway's own error, without the reply's metadata.
  bool unread = false;
  std::size_t limit = kMaxMessageBytes;
  const BuildRequest build = [&](pb::Message& message, std::size_t& reply_limit) {
    grpc::Status status = decode(route, request, params, form_parsed, *m.in, message, deadline);
    unread = !status.ok();
    if (status.ok() && reply_limit_) reply_limit = limit = reply_limit_(message);
    return status;
  };
  CallResult result = Invoke(*dispatcher_, *route.method, build, std::move(*metadata),
                             server::GrpcPeer(request.remote_address), deadline, limit);
  // The session learns whether the token check passed, whatever the answer.
  const auto answer = [&reply, authenticated = result.authenticated](server::Response r) {
    r.authenticated = authenticated;
    reply(std::move(r));
  };
  if (unread) return answer(ErrorResponse(result.status, *m.out));
  // A gRPC client stops waiting at its deadline, whatever the server does later; a call that ended
  // there for its deadline keeps its own text (what it waited for).
  if (deadline && *deadline <= Clock::now() && result.status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED)
    result = {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), nullptr};
  std::size_t size = 0;
  if (result.status.ok()) {
    if (size = result.message->ByteSizeLong() + result.tail.size(); size > limit)
      result = {tooLarge(size, limit, true), nullptr};
  }
  if (!result.status.ok()) {
    server::Response r = ErrorResponse(result.status, *m.out);
    forwardHeaderMetadata(r);
    if (result.retry_after.count() > 0) r.headers.Add("Retry-After", std::to_string(result.retry_after.count()));
    return answer(std::move(r));
  }
  // The text is written once, into the body that goes out. A route's answers are mostly alike in
  // size; the room is bounded by the reply's bytes, so one large answer does not make every
  // later one take as much.
  server::Response r;
  r.body = server::TakeReplyText(
      std::min(route.answer_bytes->load(std::memory_order_relaxed) * 9 / 8, kTextPerWireByte * size + 1024));
  if (auto written = m.out->Marshal(*result.message, result.tail, r.body); !written)
    return answer(ErrorResponse(grpc::Status(grpc::StatusCode::UNKNOWN, written.error()), *m.out));
  route.answer_bytes->store(r.body.size(), std::memory_order_relaxed);
  // The message is not needed beside its text.
  result.message.reset();
  std::string().swap(result.tail);
  forwardHeaderMetadata(r);
  r.headers.Add("Content-Type", std::string(m.out->ContentType()));
  answer(std::move(r));
}

}  // namespace runtime
