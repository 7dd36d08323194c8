// The path-template matcher on any bytes: the first line compiled as a template and matched
// against the rest as a request path; the path is matched against the gateway's kinds of
// templates as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/server/runtime/pattern.h"

namespace {

const std::vector<runtime::Pattern>& Fixed() {
  static const std::vector<runtime::Pattern> patterns = [] {
    std::vector<runtime::Pattern> out;
    for (std::string_view t : {"/v1/users/{id}", "/v1/{name=shelves/*}/books:list", "/api/{data.code}/x/**",
                               "/a/*/b/{rest=**}", "/v1/{a}/{b.c=x/*/y}:verb", "/"}) {
      if (auto p = runtime::Pattern::Compile(t)) out.push_back(std::move(*p));
    }
    return out;
  }();
  return patterns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view templ = text.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? templ : text.substr(nl + 1);
  std::vector<std::string> segments;
  const bool split = runtime::SplitPath(path, segments);
  runtime::PathParams params;
  if (auto p = runtime::Pattern::Compile(templ); p && split) (void)p->Match(segments, params);
  if (split) {
    for (const auto& p : Fixed()) {
      params.clear();
      (void)p.Match(segments, params);
    }
  }
  return 0;
}
