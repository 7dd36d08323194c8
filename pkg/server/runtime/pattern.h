// Path templates of HTTP rules ("/v1/users/{id}", "/v1/{name=shelves/*}/books:list"), compiled
// once when the gateway is built and matched against decoded request paths.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/pkg/result/result.h"

namespace runtime {

// A variable's captured text by field path ("id", "data.code"), in template order.
using PathParams = std::vector<std::pair<std::string, std::string>>;

class Pattern {
 public:
  // Parses a template: "/" segments [":" verb]; a segment is a literal, "*" (one segment),
  // "**" (the rest, last only) or "{field.path}" / "{field.path=segments}".
  static result::Kept<Pattern, std::string> Compile(std::string_view text);

  // Matches the path's segments (split at "/" after the leading one, already percent-decoded).
  // A "{var}" takes exactly one segment, an empty one included.
  bool Match(const std::vector<std::string>& segments, PathParams& params) const;

  const std::string& text() const { return text_; }
  const std::vector<std::string>& variables() const { return variable_names_; }
  // Segment i's literal, when every path the template matches has exactly that text there;
  // empty otherwise (a variable, a wildcard, the last segment of a template with a verb).
  std::string_view LiteralAt(std::size_t i) const;

 private:
  enum class Kind { Literal, One, Rest };
  struct Segment {
    Kind kind;
    std::string literal;
  };
  struct Variable {
    std::string field;
    std::size_t first = 0, last = 0;  // segments [first, last)
  };
  std::string text_;
  std::vector<Segment> segments_;
  std::vector<Variable> variables_;
  std::vector<std::string> variable_names_;
  std::string verb_;
};

// The routes a path may match, found by its first two segments among the routes whose template
// has literals there; the others are candidates for every path. Routes are numbered in the
// order they are added. A candidate still has to match.
class RouteIndex {
 public:
  void Add(const Pattern& pattern);
  // Calls visit(i) for each candidate of the path, the latest route first, until it returns
  // true; whether one did.
  template <class Visit>
  bool Each(const std::vector<std::string>& segments, Visit visit) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using ByText = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  std::size_t count_ = 0;
  ByText<ByText<std::vector<std::size_t>>> literal_;  // first segment, then second
  std::vector<std::size_t> other_;
};

template <class Visit>
bool RouteIndex::Each(const std::vector<std::string>& segments, Visit visit) const {
  static const std::vector<std::size_t> kNone;
  const std::vector<std::size_t>* found = &kNone;
  if (segments.size() >= 2) {
    if (const auto first = literal_.find(std::string_view(segments[0])); first != literal_.end()) {
      if (const auto second = first->second.find(std::string_view(segments[1])); second != first->second.end())
        found = &second->second;
    }
  }
  // Both lists rise: merged from their ends, the latest route comes first.
  auto a = other_.rbegin();
  auto b = found->rbegin();
  while (a != other_.rend() || b != found->rend()) {
    const bool fromA = b == found->rend() || (a != other_.rend() && *a > *b);
    if (visit(fromA ? *a++ : *b++)) return true;
  }
  return false;
}

// Splits a request path into its segments: percent escapes decoded, split at "/". False for a
// path that does not start with "/" or holds a broken escape.
bool SplitPath(std::string_view path, std::vector<std::string>& segments);

}  // namespace runtime
