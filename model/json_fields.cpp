/*
 * Turns a protobuf descriptor into a table of per-field facts and name lookups, so that JSON code
 * need not query the descriptor again for each value. InfoFor is the way in: it tries the thread's
 * own cache, then a shared map under a lock, where Build fills a missing entry. Find and
 * FindFolded then search the finished table, whose indexes point into its own field array.
 */
#include "model/json_fields.h"

#include <mutex>

#include "internal/pkg/text/text.h"

namespace model::json_fields {

namespace pb = google::protobuf;

// The package is compared first, so a message called Timestamp in another package is treated as an
// ordinary one.
WellKnown WellKnownOf(const pb::Descriptor* d) {
  if (d == nullptr || d->file()->package() != "google.protobuf") return WellKnown::None;
  const std::string& n = d->name();
  if (n == "Timestamp") return WellKnown::Timestamp;
  if (n == "Duration") return WellKnown::Duration;
  if (n == "Any") return WellKnown::Any;
  if (n == "Struct") return WellKnown::Struct;
  if (n == "Value") return WellKnown::Value;
  if (n == "ListValue") return WellKnown::ListValue;
  if (n == "FieldMask") return WellKnown::FieldMask;
  if (n == "DoubleValue" || n == "FloatValue" || n == "Int64Value" || n == "UInt64Value" || n == "Int32Value" ||
      n == "UInt32Value" || n == "BoolValue" || n == "StringValue" || n == "BytesValue") {
    return WellKnown::Wrapper;
  }
  return WellKnown::None;
}

namespace {

using text::ToLower;

std::unique_ptr<MessageInfo> Build(const pb::Descriptor* d) {
  auto info = std::make_unique<MessageInfo>();
  info->desc = d;
  info->wkt = WellKnownOf(d);
  info->count = d->field_count();
  // Sized once and never regrown, because the name indexes below keep raw pointers to these
  // elements.
  info->fields = std::make_unique<FieldInfo[]>(info->count);
  for (int i = 0; i < info->count; ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    FieldInfo& f = info->fields[i];
    f.fd = fd;
    // Field and JSON names are identifiers: nothing in them needs escaping.
    f.json_key = ",\"" + fd->json_name() + "\":";
    f.proto_key = ",\"" + fd->name() + "\":";
    f.cpp = fd->cpp_type();
    f.repeated = fd->is_repeated();
    f.is_map = fd->is_map();
    f.presence = !f.repeated && (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE ||
                                 fd->containing_oneof() != nullptr || fd->has_presence());
    f.bytes = fd->type() == pb::FieldDescriptor::TYPE_BYTES;
    f.int64 =
        fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64 || fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT64;
    f.null_enum = fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM &&
                  fd->enum_type()->full_name() == "google.protobuf.NullValue";
    // Only the kind of the message type is noted here, not its table: a type that contains itself
    // would otherwise recurse without end.
    if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      f.sub_wkt = WellKnownOf(fd->message_type());
    }
  }
  // emplace keeps the first entry for a key, so a JSON name wins over another field's proto name.
  for (const FieldInfo& f : *info) info->by_name.emplace(f.fd->json_name(), &f);
  for (const FieldInfo& f : *info) info->by_name.emplace(f.fd->name(), &f);
  for (const FieldInfo& f : *info) info->by_lower.emplace(ToLower(f.fd->name()), &f);
  return info;
}

}  // namespace

const FieldInfo* MessageInfo::Find(std::string_view key) const {
  auto it = by_name.find(key);
  return it == by_name.end() ? nullptr : it->second;
}

const FieldInfo* MessageInfo::FindFolded(std::string_view key) const {
  // The exact pass comes first because by_lower keeps only the first of two names that differ just
  // in case.
  for (const FieldInfo& f : *this) {
    if (f.fd->name() == key) return &f;
  }
  auto it = by_lower.find(ToLower(key));
  return it == by_lower.end() ? nullptr : it->second;
}

const MessageInfo& InfoFor(const pb::Descriptor* d) {
  // A per-thread front keeps the shared map and its lock off the hot path.
  thread_local std::unordered_map<const pb::Descriptor*, const MessageInfo*> local;
  if (auto it = local.find(d); it != local.end()) return *it->second;

  // Never destroyed: descriptors live as long as the process, and so may their users.
  static std::mutex* mu = new std::mutex;
  static auto* all = new std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageInfo>>;
  const MessageInfo* found;
  {
    std::lock_guard lock(*mu);
    auto& slot = (*all)[d];
    // Build runs with the lock held, so it must not call InfoFor, which would lock the same mutex
    // again.
    if (!slot) slot = Build(d);
    found = slot.get();
  }
  local.emplace(d, found);
  return *found;
}

}  // namespace model::json_fields
