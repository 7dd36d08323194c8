// What the JSON writer and readers need to know about a message type, worked out once per
// descriptor and shared by every thread afterwards. Internal to the model library.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <google/protobuf/descriptor.h>

namespace model::json_fields {

// Message types that the protobuf JSON mapping writes in a form of their own.
enum class WellKnown : unsigned char {
  None,
  Timestamp,
  Duration,
  Any,
  Struct,
  Value,
  ListValue,
  FieldMask,
  Wrapper,  // DoubleValue, Int64Value, StringValue, ...
};

WellKnown WellKnownOf(const google::protobuf::Descriptor* d);

struct MessageInfo;

struct FieldInfo {
  const google::protobuf::FieldDescriptor* fd = nullptr;
  // ",\"objectType\":", ready to append: the comma is left out before a first member.
  std::string json_key;
  std::string proto_key;  // ",\"object_type\":"
  google::protobuf::FieldDescriptor::CppType cpp{};
  bool repeated = false;
  bool is_map = false;
  bool presence = false;  // has explicit presence: a message, or a member of a oneof
  bool bytes = false;
  bool int64 = false;                   // a 64-bit integer type, written as text on the REST side
  bool null_enum = false;               // google.protobuf.NullValue
  WellKnown sub_wkt = WellKnown::None;  // of the message type, when there is one
  // The info of the message type, filled on first use.
  mutable std::atomic<const MessageInfo*> sub{nullptr};
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using FieldIndex = std::unordered_map<std::string, const FieldInfo*, StringHash, std::equal_to<>>;

struct MessageInfo {
  const google::protobuf::Descriptor* desc = nullptr;
  WellKnown wkt = WellKnown::None;
  int count = 0;
  std::unique_ptr<FieldInfo[]> fields;  // declaration order
  FieldIndex by_name;                   // JSON names first, then field names
  FieldIndex by_lower;                  // field names in lower case, for the case-blind record reading

  const FieldInfo* begin() const { return fields.get(); }
  const FieldInfo* end() const { return fields.get() + count; }
  const FieldInfo* Find(std::string_view key) const;
  const FieldInfo* FindFolded(std::string_view key) const;  // exact first, then case-blind
};

// The info of a message type; built on first request, never freed.
const MessageInfo& InfoFor(const google::protobuf::Descriptor* d);

inline const MessageInfo& SubInfo(const FieldInfo& f) {
  const MessageInfo* s = f.sub.load(std::memory_order_acquire);
  if (s == nullptr) {
    s = &InfoFor(f.fd->message_type());
    f.sub.store(s, std::memory_order_release);
  }
  return *s;
}

}  // namespace model::json_fields
