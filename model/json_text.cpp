#include "model/json_text.h"

namespace model::json_text {

std::string CleanError(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

namespace {

// Walks the brackets outside strings from text[start]. Stops one past the bracket that closes
// the first one (when `first_only`) or at the first bracket deeper than `limit`.
struct Walk {
  size_t end = std::string_view::npos;
  bool too_deep = false;
};

Walk walkBrackets(std::string_view text, size_t start, bool first_only, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[':
        if (++depth > limit) return {std::string_view::npos, true};
        break;
      case '}':
      case ']':
        if (--depth == 0 && first_only) return {i + 1, false};
        break;
      default: break;
    }
  }
  return {};
}

}  // namespace

FirstValue ScanFirstValue(std::string_view text, size_t start, int limit) {
  if (start >= text.size() || (text[start] != '{' && text[start] != '['))
    return {.too_deep = NestsDeeperThan(text, limit)};
  const Walk w = walkBrackets(text, start, true, limit);
  return {w.end, w.too_deep};
}

bool NestsDeeperThan(std::string_view text, int limit) { return walkBrackets(text, 0, false, limit).too_deep; }

}  // namespace model::json_text
