// Writing messages as JSON, driven by their descriptors.
//
// One writer serves every JSON form of a message; the presets below are the forms the system
// uses. The protobuf library's own printer cannot write null for an absent message field, which
// the REST side needs, so the forms are written here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/pkg/result/result.h"

namespace google::protobuf {
class Message;
}

namespace model {

struct JsonWriteOptions {
  // Keys are the lowerCamel JSON names; false writes the field names as declared.
  bool json_names = true;
  // Every field is written: zero values, [] for empty lists, {} for empty maps and null for an
  // absent message. False leaves all of those out.
  bool emit_defaults = true;
  // Enumerations as numbers; false writes the value's name (an undeclared number stays a number).
  bool enums_as_numbers = false;
  // 64-bit integers as JSON strings; false writes them as JSON numbers.
  bool int64_as_strings = true;
  // Timestamps, durations, Any, Struct, wrappers ... in their protobuf JSON forms; false writes
  // them as plain messages (a timestamp as {"seconds":..,"nanos":..}).
  bool well_known_types = true;
  // "<", ">", "&", U+2028 and U+2029 escaped as \u003c ..., so the text is safe inside HTML.
  bool html_safe = false;
};

// The REST side: JSON names, enumeration names, every field written.
inline constexpr JsonWriteOptions kRestJson{};
// The REST side's form route: the same with the field names.
inline constexpr JsonWriteOptions kRestProtoNames{.json_names = false};
// The record form, in which stored JSON texts are written: field names, zero values left out,
// enumerations and 64-bit integers as numbers, timestamps as {"seconds","nanos"}, HTML-safe.
inline constexpr JsonWriteOptions kRecordJson{.json_names = false,
                                              .emit_defaults = false,
                                              .enums_as_numbers = true,
                                              .int64_as_strings = false,
                                              .well_known_types = false,
                                              .html_safe = true};

// Appends the JSON of msg to out. On failure (an Any of an unknown type, a timestamp outside
// the years 1 to 9999, a NaN in the record form, ...) returns why; out may then hold part of
// the text. Invalid UTF-8 in a text field is written as U+FFFD, so the output is always valid
// JSON text.
result::Kept<void, std::string> AppendJson(std::string& out, const google::protobuf::Message& msg,
                                           const JsonWriteOptions& options = kRestJson);

// AppendJson of msg followed by `wire_tail`, the wire form of further elements of msg's message
// lists (as a gRPC reply carries elements written apart from its message): the text of the
// message they merge into, the elements written from their bytes without one.
result::Kept<void, std::string> AppendJson(std::string& out, const google::protobuf::Message& msg,
                                           std::string_view wire_tail, const JsonWriteOptions& options = kRestJson);

result::Kept<std::string, std::string> WriteJson(const google::protobuf::Message& msg,
                                                 const JsonWriteOptions& options = kRestJson);

}  // namespace model
