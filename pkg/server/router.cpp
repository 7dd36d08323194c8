/*
 * Decides by its path which handler answers a listener's request, and serves the web box's files.
 * ConfigHTTP registers the handlers in a PathRouter and returns a copy of it as one Handler. A
 * request then meets Serve, which redirects an unclean path or picks a route; from there
 * StripPrefix shortens the path for the gateway's muxes, or FileServer looks it up in the box.
 * Request and Reply are moved along this way, so a step that answers returns at once. The router
 * compares paths still percent-encoded, and FileServer decodes them.
 */
#include "pkg/server/router.h"

#include <memory>

#include "internal/pkg/text/text.h"
#include "pkg/config/boxes.h"

namespace server {

namespace {

// path.Clean of a slash-rooted path: "." and empty elements dropped, ".." removes the one
// before it, never above the root.
std::string cleanRooted(std::string_view p) {
  // The parts are views into p and are copied into the result before the return. "/a//b/../c"
  // gives a and b, loses b at "..", adds c and comes out as "/a/c".
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Whether cleanPath would give the path back as it is: rooted, without empty, "." or ".."
// elements (a final "/" kept).
bool isClean(std::string_view p) {
  if (!p.starts_with('/')) return false;
  for (std::size_t i = 0; i < p.size();) {
    // After the last element find gives npos, the largest size_t, which min turns into the end of
    // the path. For "/docs/" the second turn has i = 5 and j = 6: the part is empty but j is the
    // end, so the final "/" passes. In "//x" the empty part ends at 1, before the end, and fails.
    const std::size_t j = std::min(p.find('/', i + 1), p.size());
    const std::string_view part = p.substr(i + 1, j - i - 1);
    if ((part.empty() && j < p.size()) || part == "." || part == "..") return false;
    i = j;
  }
  return true;
}

// The clean form of a request path, its final "/" kept.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanRooted(rooted);
  // cleanRooted drops the final "/", so it is put back here. The root already is one: without the
  // second condition "/a/../" would become "//".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// One pass over the source characters, so the "&" of an entity just written is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Response notFound() { return TextResponse(404, "404 page not found"); }

// A redirect relative to the request, as file servers give them: Location only.
Response localRedirect(const Request& request, std::string location) {
  if (!request.query.empty()) location += "?" + request.query;
  Response r;
  r.status = 301;
  r.headers.Add("Location", std::move(location));
  return r;
}

// Final slashes go first, so "/app.js/" gives "app.js"; the root keeps its "/" and gives an empty
// name. The result is a view into the argument, which has to outlive it.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extensionType(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot in a folder's name is no extension: in "v1.2/NOTES" a "/" follows the last dot, and the
  // empty answer sends contentType on to the bytes.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  const std::string ext = text::ToLower(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".csv", "text/csv; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return {};
}

// Without a known extension: text when it reads as text, bytes otherwise.
std::string contentType(std::string_view name, std::string_view bytes) {
  if (auto type = extensionType(name); !type.empty()) return std::string(type);
  // A zero byte among the first 512 is what makes a file count as bytes; an empty file has none
  // and goes out as text.
  std::string_view head = bytes.substr(0, 512);
  for (char c : head)
    if (c == '\0') return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

Response fileResponse(std::string_view name, std::string_view bytes) {
  Response r;
  r.headers.Add("Content-Type", contentType(name, bytes));
  r.static_body = bytes;
  return r;
}

}  // namespace

// A pattern given again keeps its place and takes the new handler, so routes_ holds each pattern
// once. A Handler already made by AsHandler has its own copy and does not see later calls.
void PathRouter::Handle(std::string pattern, Handler handler) {
  for (auto& route : routes_) {
    if (route.pattern == pattern) {
      route.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(pattern), std::move(handler)});
}

// An equal pattern wins at once, otherwise the longest one ending in "/" that begins the path;
// null means no route. The "/" takes part in the comparison, so "/a/b/" does not match "/a/bc".
// The result points into routes_, and a later Handle may move it.
const PathRouter::Route* PathRouter::match(const std::string& path) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (route.pattern == path) return &route;
    if (!route.pattern.ends_with('/') || !path.starts_with(route.pattern)) continue;
    if (best == nullptr || route.pattern.size() > best->pattern.size()) best = &route;
  }
  return best;
}

void PathRouter::Serve(Request request, Reply reply) const {
  if (request.path == "*") {
    Response r;
    r.status = 400;
    r.headers.Add("Connection", "close");
    return reply(std::move(r));
  }
  // Most paths are clean already: nothing is copied for them.
  const bool clean_already = isClean(request.path);
  // The view below is into request.path or into this string, so neither may change while it is in
  // use; request is moved away only at the very end.
  const std::string cleaned = clean_already ? std::string() : cleanPath(request.path);
  const std::string_view clean = clean_already ? std::string_view(request.path) : std::string_view(cleaned);
  // Whether a pattern is the path, with a final "/" when `slash`.
  auto exact = [&](std::string_view p, bool slash) {
    for (const auto& route : routes_) {
      const std::string_view pattern = route.pattern;
      if (slash ? pattern.size() == p.size() + 1 && pattern.ends_with('/') && pattern.starts_with(p) : pattern == p)
        return true;
    }
    return false;
  };
  // "/\\host/" or "//host/" in a Location is taken by browsers as another host.
  if (clean.starts_with("//") || clean.starts_with("/\\")) return reply(notFound());
  // Comes before the redirect to the clean form, so "/api//v1" reaches "/api/v1/" in one step
  // instead of two. A path that is itself a pattern is not redirected here.
  if (!exact(clean, false) && exact(clean, true)) {
    std::string location = std::string(clean) + "/";
    if (!request.query.empty()) location += "?" + request.query;
    return reply(Redirect(request, location, 301));
  }
  if (!clean_already) {
    std::string location = cleaned;
    if (!request.query.empty()) location += "?" + request.query;
    return reply(Redirect(request, location, 301));
  }
  const Route* route = match(request.path);
  if (route == nullptr) return reply(notFound());
  route->handler(std::move(request), std::move(reply));
}

// The lambda holds the copy by shared_ptr, so copies of the Handler share one router, which
// outlives the PathRouter it was made from.
Handler PathRouter::AsHandler() const {
  auto self = std::make_shared<const PathRouter>(*this);
  return [self](Request request, Reply reply) { self->Serve(std::move(request), std::move(reply)); };
}

// ConfigHTTP gives the prefix without a final "/", so what remains still begins with one:
// "/api/v1/users" less "/api" is "/v1/users".
Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](Request request, Reply reply) {
    if (!request.path.starts_with(prefix)) return reply(notFound());
    request.path.erase(0, prefix.size());
    next(std::move(request), std::move(reply));
  };
}

// The box is captured by reference and has to outlive the handler and its copies.
Handler FileServer(const config::Box& box) {
  return [&box](Request request, Reply reply) {
    const auto unescaped = text::PercentDecode(request.path, /*plus_is_space=*/false);
    if (!unescaped) return reply(TextResponse(400, "invalid URL escape"));
    std::string url = *unescaped;
    if (!url.starts_with('/')) url.insert(0, "/");
    if (url.ends_with("/index.html")) return reply(localRedirect(request, "./"));
    // Cleaned again because the router saw the path encoded: "/%2e%2e/app.js" passes there as
    // clean, decodes to "/../app.js", and becomes "/app.js" here before the box is asked.
    const std::string clean = cleanRooted(url);
    const std::string rel = clean == "/" ? std::string() : clean.substr(1);
    if (rel.empty() || box.IsFolder(rel)) {
      // Tested on url, since clean has lost the final "/". From "/docs" the relative "docs/"
      // resolves to "/docs/", and the page's own relative links then start inside the folder.
      if (!url.ends_with('/')) return reply(localRedirect(request, std::string(baseName(url)) + "/"));
      std::string index = rel.empty() ? "index.html" : rel + "/index.html";
      auto bytes = box.Find(index);
      if (!bytes) return reply(notFound());
      return reply(fileResponse(index, *bytes));
    }
    auto bytes = box.Find(rel);
    if (!bytes) return reply(notFound());
    // Comes after the lookup, so a missing file is a 404 and not a redirect. From "/app.js/",
    // "../app.js" leads to "/app.js".
    if (url.ends_with('/')) return reply(localRedirect(request, "../" + std::string(baseName(url))));
    reply(fileResponse(rel, *bytes));
  };
}

Response Redirect(const Request& request, const std::string& location, int status) {
  Response r;
  r.status = status;
  r.headers.Add("Location", location);
  if (request.method == "GET" || request.method == "HEAD") {
    r.headers.Add("Content-Type", "text/html; charset=utf-8");
    // The location can carry the request's path and query, so it is escaped for the attribute: "&"
    // stands as "&amp;" in the body, while the header keeps it plain.
    r.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
  return r;
}

namespace {

void gatewayNotFound(Request, Reply reply) {
  Response r;
  r.status = 404;
  r.headers.Add("Content-Type", "application/json");
  r.body = R"({"code":5,"message":"Not Found","details":[]})";
  reply(std::move(r));
}

}  // namespace

GatewayMuxes NotFoundGateway(const GatewayOptions&) { return {gatewayNotFound, gatewayNotFound}; }

Handler ConfigHTTP(const GatewayFactory& gateway, bool rest, bool web, const config::Box& box,
                   const std::string& dial_target, bool grpc_available) {
  GatewayOptions options{rest, dial_target, grpc_available};
  GatewayMuxes muxes = gateway ? gateway(options) : NotFoundGateway(options);
  PathRouter router;
  // "/" begins every rooted path, so the box gets what the two longer patterns leave, "/api/"
  // among them. Without it those paths end in the router's 404.
  if (web) router.Handle("/", FileServer(box));
  router.Handle("/api/v1/", StripPrefix("/api", std::move(muxes.json)));
  router.Handle("/api/oauth/", StripPrefix("/api", std::move(muxes.form)));
  return router.AsHandler();
}

}  // namespace server
