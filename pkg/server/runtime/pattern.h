// Path templates of HTTP rules ("/v1/users/{id}", "/v1/{name=shelves/*}/books:list"), compiled
// once when the gateway is built and matched against decoded request paths.
#pragma once

#include <expected>
#include <string>
#include <string_view>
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

// Splits a request path into its segments: percent escapes decoded, split at "/". False for a
// path that does not start with "/" or holds a broken escape.
bool SplitPath(std::string_view path, std::vector<std::string>& segments);

}  // namespace runtime
