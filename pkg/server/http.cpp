/*
 * Stores header fields in a flat list searched without regard to letter case, and sees to it that
 * a request gets a single answer. Copies of a Reply share one State: the first call takes the send
 * function out of it and runs it, and if no call came, the State's destructor sends a 500 made by
 * TextResponse.
 */
#include "pkg/server/http.h"

#include <algorithm>
#include <mutex>

#include "internal/pkg/text/text.h"

namespace server {

using text::EqualFold;

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The new field goes to the end, whatever position the old one had. The name must not point into
// this list, because Remove runs before it is copied.
void Headers::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// The view points into the stored field, so it must not be used after the list changes. A field
// with an empty value looks the same as a missing one here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

// "/a" with "b=1" gives "/a?b=1"; with an empty query no "?" is written.
std::string Request::Target() const { return query.empty() ? path : path + "?" + query; }

struct Reply::State {
  explicit State(Send s) : send(std::move(s)) {}
  // After an answer send is null and nothing happens. No lock is needed, as the last owner is
  // letting go.
  ~State() {
    if (send) send(TextResponse(500, "Internal Server Error"));
  }
  void Answer(Response&& response) {
    Send once;
    {
      std::lock_guard lock(mutex);
      // Taking the function out under the lock lets one of several concurrent callers win. It runs
      // after the lock is released, so it may use the same Reply again without a deadlock.
      once = std::exchange(send, nullptr);
    }
    if (once) once(std::move(response));
  }

  std::mutex mutex;
  Send send;
};

Reply::Reply(Send send) : state_(std::make_shared<State>(std::move(send))) {}

void Reply::operator()(Response response) const {
  // A default-constructed Reply has no state and ignores the call.
  if (state_) state_->Answer(std::move(response));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

Response TextResponse(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.headers.Add("X-Content-Type-Options", "nosniff");
  r.body.assign(text);
  r.body += '\n';
  return r;
}

}  // namespace server
