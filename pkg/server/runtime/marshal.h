// The gateway's encodings: how a request body becomes a message and a reply becomes bytes.
//
// The JSON mux uses JSONPb for every content type. The form mux of the login route adds FORMPb
// for "application/x-www-form-urlencoded": it reads a form body and answers JSON with the
// .proto field names.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/pkg/result/result.h"
#include "model/json_writer.h"

namespace google::protobuf {
class Message;
}

namespace runtime {

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // The Content-Type of what Marshal writes.
  virtual std::string_view ContentType() const = 0;
  // Appends the reply's text to `out`, the body it goes out in; `wire_tail`: further elements of
  // msg's lists as their wire form (model::AppendJson).
  virtual result::Kept<void, std::string> Marshal(const google::protobuf::Message& msg, std::string_view wire_tail,
                                                  std::string& out) const = 0;
  // Reads a request body into target, the whole request or its body field's message.
  virtual result::Kept<void, std::string> Decode(std::string_view body, google::protobuf::Message& target) const = 0;
};

// Protobuf JSON: lowerCamel names, enumerations by name, every field written (null for an
// absent message); a body is one JSON object (empty: an empty message), unknown keys ignored,
// text after the first value unread.
class JSONPb final : public Marshaler {
 public:
  explicit JSONPb(model::JsonWriteOptions options = model::kRestJson) : options_(options) {}
  std::string_view ContentType() const override { return "application/json"; }
  result::Kept<void, std::string> Marshal(const google::protobuf::Message& msg, std::string_view wire_tail,
                                          std::string& out) const override;
  result::Kept<void, std::string> Decode(std::string_view body, google::protobuf::Message& target) const override;

 private:
  model::JsonWriteOptions options_;
};

// The form encoding: a URL-encoded body filled in as query parameters are (dotted field paths,
// name[key] for maps); replies as JSON with the .proto field names and every field written.
class FORMPb final : public Marshaler {
 public:
  explicit FORMPb(model::JsonWriteOptions options = model::kRestProtoNames) : options_(options) {}
  // Always JSON: the form is only the way in.
  std::string_view ContentType() const override { return "application/json"; }
  result::Kept<void, std::string> Marshal(const google::protobuf::Message& msg, std::string_view wire_tail,
                                          std::string& out) const override;
  result::Kept<void, std::string> Decode(std::string_view body, google::protobuf::Message& target) const override;
  // Leaves msg as it is: the form is read only through Decode.
  result::Kept<void, std::string> Unmarshal(std::string_view data, google::protobuf::Message& msg) const;

 private:
  model::JsonWriteOptions options_;
};

}  // namespace runtime
