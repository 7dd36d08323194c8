/*
 * Compiles URL path templates into segments, variables and an optional verb, and matches request
 * paths against them. A template passes through Pattern::Compile once and is then numbered by
 * RouteIndex::Add, which files it under its first two literal segments when it has both. A request
 * path is decoded and cut by SplitPath, and the same segments can then be given to Match for one
 * pattern after another. Match fills the parameters only when the whole path fits.
 */
#include "pkg/server/runtime/pattern.h"

#include <algorithm>

#include "internal/pkg/text/text.h"
#include "pkg/server/runtime/params.h"

namespace runtime {

namespace {

bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return !(s.front() >= '0' && s.front() <= '9');
}

// Checks the names between dots one by one. "a..b" and "a." fail, as they leave an empty name.
bool isFieldPath(std::string_view s) {
  while (true) {
    const auto dot = s.find('.');
    if (!isIdent(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

result::Kept<Pattern, std::string> Pattern::Compile(std::string_view text) {
  Pattern p;
  p.text_ = std::string(text);
  auto fail = [&](std::string why) { return std::unexpected("template " + p.text_ + ": " + why); };
  if (!text.starts_with('/')) return fail("must start with \"/\"");
  std::string_view rest = text.substr(1);

  // The verb is what follows the last ":" outside braces.
  std::size_t depth = 0, colon = std::string_view::npos;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Tracks braces so that a colon inside a variable isn't taken for the verb. A stray "}" is
    // passed over here and refused when the segments are read.
    if (rest[i] == '{') ++depth;
    if (rest[i] == '}' && depth > 0) --depth;
    if (rest[i] == ':' && depth == 0) colon = i;
  }
  if (colon != std::string_view::npos) {
    p.verb_ = std::string(rest.substr(colon + 1));
    if (p.verb_.empty()) return fail("empty verb");
    rest = rest.substr(0, colon);
  }

  auto addSegment = [&](std::string_view s) -> std::expected<void, std::string> {
    if (!p.segments_.empty() && p.segments_.back().kind == Kind::Rest) return fail("\"**\" must be last");
    if (s == "*")
      p.segments_.push_back({Kind::One, {}});
    else if (s == "**")
      p.segments_.push_back({Kind::Rest, {}});
    else if (s.empty())
      return fail("empty segment");
    else if (s.find_first_of("{}=*") != std::string_view::npos)
      return fail("bad segment " + std::string(s));
    else
      p.segments_.push_back({Kind::Literal, std::string(s)});
    return {};
  };

  std::size_t i = 0;
  // The bound includes the end so that the template "/" still enters the loop, where its empty
  // segment is refused.
  while (i <= rest.size()) {
    if (i < rest.size() && rest[i] == '{') {
      const auto close = rest.find('}', i);
      if (close == std::string_view::npos) return fail("unclosed variable");
      std::string_view inside = rest.substr(i + 1, close - i - 1);
      const auto eq = inside.find('=');
      Variable v;
      v.field = std::string(inside.substr(0, eq));
      if (!isFieldPath(v.field)) return fail("bad variable " + v.field);
      for (const auto& known : p.variables_)
        if (known.field == v.field) return fail("variable " + v.field + " given twice");
      v.first = p.segments_.size();
      if (eq == std::string_view::npos) {
        p.segments_.push_back({Kind::One, {}});
      } else {
        std::string_view sub = inside.substr(eq + 1);
        while (true) {
          const auto slash = sub.find('/');
          if (auto ok = addSegment(sub.substr(0, slash)); !ok) return std::unexpected(ok.error());
          if (slash == std::string_view::npos) break;
          sub.remove_prefix(slash + 1);
        }
      }
      v.last = p.segments_.size();
      // The name is copied before v is moved from.
      p.variable_names_.push_back(v.field);
      p.variables_.push_back(std::move(v));
      i = close + 1;
    } else {
      auto slash = rest.find('/', i);
      if (slash == std::string_view::npos) slash = rest.size();
      if (auto ok = addSegment(rest.substr(i, slash - i)); !ok) return std::unexpected(ok.error());
      i = slash;
    }
    if (i >= rest.size()) break;
    if (rest[i] != '/') return fail("expected \"/\" after a variable");
    ++i;
    // Refuses a template that ends in "/", such as "/v1/", which would otherwise leave the loop
    // unnoticed.
    if (i == rest.size()) return fail("empty segment");
  }
  return p;
}

bool Pattern::Match(const std::vector<std::string>& path, PathParams& params) const {
  // Every route of a mux is tried in turn: nothing is copied or allocated for one that does not
  // match.
  const std::size_t n = path.size();
  std::string_view last;  // the last segment, without the verb
  if (!verb_.empty()) {
    if (n == 0) return false;
    last = path.back();
    // The size test comes first, as it keeps the index of the ":" in range. For the verb "run",
    // "7:run" is cut to "7" and ":run" to an empty segment.
    if (last.size() <= verb_.size() || !last.ends_with(verb_) || last[last.size() - verb_.size() - 1] != ':')
      return false;
    last.remove_suffix(verb_.size() + 1);
  }
  const auto seg = [&](std::size_t i) { return !verb_.empty() && i + 1 == n ? last : std::string_view(path[i]); };
  const bool rest = !segments_.empty() && segments_.back().kind == Kind::Rest;
  if (rest ? n < segments_.size() - 1 : n != segments_.size()) return false;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    // The kind is tested before seg(i) is called: when "**" covers nothing, the path has no
    // segment at that position.
    if (segments_[i].kind == Kind::Literal && seg(i) != segments_[i].literal) return false;
  }
  params.clear();
  for (const auto& v : variables_) {
    std::string value;
    // A variable that ends with the final "**" runs to the end of the path: {rest=**} in
    // "/v1/{rest=**}" has last 2, but takes segments 1 to 3 of "/v1/a/b/c".
    const std::size_t end = (v.last == segments_.size() && rest) ? n : v.last;
    for (std::size_t i = v.first; i < end; ++i) {
      if (i > v.first) value += '/';
      value += seg(i);
    }
    params.emplace_back(v.field, std::move(value));
  }
  return true;
}

std::string_view Pattern::LiteralAt(std::size_t i) const {
  if (i >= segments_.size() || segments_[i].kind != Kind::Literal) return {};
  // With a verb the path's last segment is "things:search", not "things", so the literal can't
  // serve as a key.
  if (!verb_.empty() && i + 1 == segments_.size()) return {};
  return segments_[i].literal;
}

void RouteIndex::Add(const Pattern& pattern) {
  const std::size_t i = count_++;
  const std::string_view first = pattern.LiteralAt(0), second = pattern.LiteralAt(1);
  // Routes without two fixed leading segments, such as "/v1" or "/v1/{kind}", go into one common
  // list. Numbers only grow, so each list stays in the order of adding.
  if (first.empty() || second.empty()) return other_.push_back(i);
  literal_[std::string(first)][std::string(second)].push_back(i);
}

bool SplitPath(std::string_view path, std::vector<std::string>& segments) {
  segments.clear();
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  // A path without escapes is split as it is, with no decoded copy.
  std::string unescaped;
  // Decoding comes before splitting, so %2F separates segments like a plain "/". The decoded text
  // is held outside this block because path goes on pointing into it.
  if (path.find('%') != std::string_view::npos) {
    auto decoded = text::PercentDecode(path, /*plus_is_space=*/false);
    if (!decoded) return false;
    unescaped = std::move(*decoded);
    path = unescaped;
  }
  segments.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  while (true) {
    const auto slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace runtime
