// The one HTTP handler type of both listeners. The HTTP/1.1 sessions (Beast) and the HTTP/2
// sessions (nghttp2) turn what they read into a Request and write the Response the handler
// gives back, so CORS, the path router, the web box and the gateway never see the protocol.
//
//   server::Handler hello = [](server::Request req, server::Reply reply) {
//     reply(server::TextResponse(200, "hello " + req.path));   // now, or later from any thread
//   };
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Header fields in arrival order. Names compare without regard to case; HTTP/2 writes them in
// lower case on the wire.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  // The first value of that name; empty when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as sent, still percent-encoded: "/api/v1/users"
  std::string query;   // what follows "?", without it
  int version_major = 1;
  int version_minor = 1;
  Headers headers;
  std::string host;  // the Host header, or the HTTP/2 :authority
  std::string body;
  std::string remote_address;  // the client's "ip:port"
  bool tls = false;
  // Becomes true when the client has gone before the answer (an HTTP/2 stream reset or a
  // closed connection); a long call may give up then. Never null.
  std::shared_ptr<const std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

  // The request target: path, then "?" and the query when there is one.
  std::string Target() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Bytes that outlive every connection (a file of an embedded box), sent without a copy when
  // `body` is empty.
  std::string_view static_body;
  // The token check of the request's call passed: its connection serves an authenticated client.
  bool authenticated = false;

  std::string_view Body() const { return body.empty() ? static_body : std::string_view(body); }
};

// Answers one request. Copies share the answer: the first call counts and later ones are
// ignored. It may be called on any thread. When the last copy goes without having been called,
// the client gets 500, so a handler that forgets to answer cannot leave a connection hanging.
class Reply {
 public:
  using Send = std::function<void(Response&&)>;

  Reply() = default;
  explicit Reply(Send send);

  void operator()(Response response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Handler = std::function<void(Request request, Reply reply)>;

// The reason phrase of a status code ("Not Found"); empty for an unknown code.
std::string_view StatusText(int status);

// A plain-text answer, as servers give for their own errors: the text followed by a line end,
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
Response TextResponse(int status, std::string_view text);

}  // namespace server
