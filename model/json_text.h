// Small pieces of JSON text handling shared by the readers. Internal to the model library.
#pragma once

#include <string>
#include <string_view>

namespace model::json_text {

// The JSON library's error text without its "[json.exception.parse_error.101] " tag.
std::string CleanError(std::string_view what);

// Where the object or array that starts at text[start] ends (one past its closing bracket);
// npos when text[start] opens neither or the value does not close.
size_t FirstValueEnd(std::string_view text, size_t start);

// Whether brackets outside strings nest deeper than `limit` anywhere in text. A pass over the
// bytes with no allocation, made before the document is built, so that a body of millions of
// "[" costs neither the time nor the memory of its tree.
bool NestsDeeperThan(std::string_view text, int limit);

}  // namespace model::json_text
