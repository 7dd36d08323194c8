// Filling request messages from text: URL query strings and form bodies, path variables.
//
//   auto values = runtime::ParseQuery("limit=10&columns=name&columns=code");
//   runtime::PopulateQueryParameters(query, *values, {});   // limit 10, columns name, code
//   runtime::SetPathParameter(request, "id", "0x1F");        // id 31
//
// Errors are the texts a REST client gets with INVALID_ARGUMENT.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/pkg/result/result.h"

namespace google::protobuf {
class Message;
}

namespace runtime {

// Parameters by name in order of first appearance; the values of a name in order. Filled
// only through Add and Append.
struct Values {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;

  void Add(std::string key, std::string value);
  // Appends every entry of other after these.
  void Append(const Values& other);
  bool empty() const { return entries.empty(); }

 private:
  // Position of each name in entries, once there are kIndexedFrom of them: a form body of many
  // names stays linear.
  static constexpr std::size_t kIndexedFrom = 8;
  std::unordered_map<std::string, std::size_t> index_;
};

// application/x-www-form-urlencoded text: pairs split at "&" and ";", empty pairs skipped, a
// pair without "=" is a name with an empty value, "+" is a space and %XX a byte. A broken
// escape fails with `invalid URL escape "%zz"` (the first one in the text).
result::Kept<Values, std::string> ParseQuery(std::string_view text);
// What a form body (application/x-www-form-urlencoded) may hold: a larger one, or one of more
// fields, is refused before any of it is read. 0: no bound.
struct FormBounds {
  std::size_t fields = 100;
  std::size_t bytes = 64 * 1024;
};

// The pairs ParseQuery reads from `text` (the empty ones skipped), counted without reading them.
std::size_t CountPairs(std::string_view text);

// Field paths ("data", "data.id") that parameters must not touch: those bound by the path.
using FieldPaths = std::vector<std::vector<std::string>>;

// Fills msg from parameters: each name is a dotted field path of .proto or JSON names;
// "name[key]" puts key before the values (a map entry); names that reach no field are ignored;
// list fields take every value, maps exactly a key and a value, other fields one value. Names
// under an `excluded` path are skipped. The first failure ends the filling.
result::Kept<void, std::string> PopulateQueryParameters(google::protobuf::Message& msg, const Values& values,
                                                        const FieldPaths& excluded);

// Sets the field of a path variable. A top-level number takes the base its prefix gives (0x,
// 0o, 0b, a leading 0 for octal, "_" between digits), an enumeration a value name or number,
// a list the values between ","; a dotted path converts as query parameters do. The error is
// the converter's text alone.
result::Kept<void, std::string> SetPathParameter(google::protobuf::Message& msg, std::string_view field_path,
                                                 std::string_view value);

// Go's strconv.ParseUint / ParseInt rules: base 0 picks it from the prefix. Errors read
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
result::Kept<unsigned long long, std::string> ParseUnsigned(std::string_view text, int base, int bits);
result::Kept<long long, std::string> ParseSigned(std::string_view text, int base, int bits);

// Standard base64, padded when the length is a multiple of four and raw otherwise (binary
// header values). The error names the first bad byte.
result::Kept<std::string, std::string> DecodeBase64Header(std::string_view text);

}  // namespace runtime
