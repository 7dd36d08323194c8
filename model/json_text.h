// Small pieces of JSON text handling shared by the readers. Internal to the model library.
#pragma once

#include <string>
#include <string_view>

namespace model::json_text {

// The JSON library's error text without its "[json.exception.parse_error.101] " tag.
std::string CleanError(std::string_view what);

// The first value of text, from text[start]: where the object or array that starts there ends
// (one past its closing bracket; npos when text[start] opens neither or the value does not
// close), and whether brackets nest deeper than `limit` in what a reading of it looks at: that
// value when it closes, all of text otherwise. One pass over the bytes.
struct FirstValue {
  size_t end = std::string_view::npos;
  bool too_deep = false;
};
FirstValue ScanFirstValue(std::string_view text, size_t start, int limit);

// Whether brackets outside strings nest deeper than `limit` anywhere in text. A pass over the
// bytes with no allocation, made before the document is built, so that a body of millions of
// "[" costs neither the time nor the memory of its tree.
bool NestsDeeperThan(std::string_view text, int limit);

}  // namespace model::json_text
