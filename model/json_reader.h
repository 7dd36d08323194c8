// Reading JSON texts into messages, driven by their descriptors.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/pkg/result/result.h"

namespace google::protobuf {
class Message;
}

namespace model {

struct JsonReadOptions {
  // Keys that name no field are skipped; false makes them an error.
  bool ignore_unknown_fields = false;
};

// Reads protobuf JSON: keys by JSON name or field name, enumerations by name or number (an
// undeclared name is an error, an undeclared number is kept), numbers also as JSON strings,
// bytes as base64, timestamps as RFC 3339 text, Any with "@type". null leaves a field unset.
// The whole text must be one JSON value. msg is reset first, so after a failure it holds the
// fields read before the fault and defaults for the rest.
result::Kept<void, std::string> ReadJson(std::string_view text, google::protobuf::Message& msg,
                                         const JsonReadOptions& options = {});

// Reads a REST request body: protobuf JSON with unknown keys ignored. An empty body (or white
// space only) gives the empty message; otherwise the body must start with a JSON object, and
// text after that first value is not read.
result::Kept<void, std::string> ReadRestBody(std::string_view body, google::protobuf::Message& msg);

// Reads the record form: keys matched to field names without regard to case, unknown keys
// ignored, each value of the JSON type its field is written with (numbers for enumerations
// and 64-bit integers, {"seconds","nanos"} for timestamps); a value of another type is an
// error. null leaves a field unset. msg is reset first.
result::Kept<void, std::string> ReadRecordJson(std::string_view text, google::protobuf::Message& msg);

}  // namespace model
