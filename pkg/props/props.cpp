#include "pkg/props/props.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_set>

namespace props {
namespace {

namespace pb = google::protobuf;

// The walk of a type depends on the budget and on the self-references already used, so all
// three make the key: a nested walk of a group's parent never stands in for the full list.
using CacheKey = std::tuple<const pb::Descriptor*, int, int>;

struct Cache {
  std::shared_mutex mu;
  std::map<CacheKey, Fields> lists;
};

Cache& cache() {
  static Cache c;
  return c;
}

// A field that the schema carries as part of a oneof is, like a bookkeeping member, not a plain
// field of the record; proto3 `optional` fields (synthetic oneofs) are plain fields.
bool InRealOneof(const pb::FieldDescriptor* f) { return f->real_containing_oneof() != nullptr; }

// The first chain of two or more record types that leads back to its start, reachable from
// `type` through flattened fields, as "A -> B -> A". Such chains would flatten forever; a field
// of the record's own type is bounded by the budget instead and is not a loop here.
std::optional<std::string> FindLoop(const pb::Descriptor* type) {
  std::vector<const pb::Descriptor*> stack;
  std::unordered_set<const pb::Descriptor*> done;
  std::optional<std::string> found;
  auto visit = [&](auto&& self, const pb::Descriptor* t) -> void {
    stack.push_back(t);
    for (int i = 0; i < t->field_count() && !found; ++i) {
      const pb::FieldDescriptor* f = t->field(i);
      if (InRealOneof(f) || !IsNestedRecord(f)) continue;
      const pb::Descriptor* next = f->message_type();
      if (next == t || done.contains(next)) continue;
      for (size_t k = 0; k < stack.size(); ++k) {
        if (stack[k] != next) continue;
        std::string chain;
        for (size_t m = k; m < stack.size(); ++m) chain += stack[m]->full_name() + " -> ";
        found = chain + next->full_name();
        break;
      }
      if (!found) self(self, next);
    }
    stack.pop_back();
    done.insert(t);
  };
  visit(visit, type);
  return found;
}

Result<std::vector<Field>> Walk(const pb::Descriptor* type, int budget, int used) {
  std::vector<Field> out;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (InRealOneof(f)) continue;
    // The descriptor always knows the JSON name: the declared one, else the lower camel form.
    const std::string& key = f->json_name();
    if (IsNestedRecord(f)) {
      if (used >= budget) continue;
      if (f->message_type() == type) ++used;
      auto nested = ProtoRecursion(f->message_type(), budget, used);
      if (!nested) return std::unexpected("can't get substruct: " + nested.error());
      for (const Field& n : **nested) {
        Field c = n;
        c.json = key + "." + n.json;
        c.path.insert(c.path.begin(), f);
        out.push_back(std::move(c));
      }
      continue;
    }
    out.push_back(Field{
        .name = UpperCamel(f->name()),
        .schema_name = f->name(),
        .json_name = f->json_name(),
        .number = f->number(),
        .descriptor = f,
        .json = key,
        .path = {f},
    });
  }
  return out;
}

}  // namespace

std::string UpperCamel(std::string_view schema_name) {
  std::string out;
  out.reserve(schema_name.size());
  bool raise = true;
  for (char ch : schema_name) {
    if (ch == '_') {
      raise = true;
      continue;
    }
    const auto c = static_cast<unsigned char>(ch);
    const bool lower = c >= 'a' && c <= 'z';
    out.push_back(raise && lower ? static_cast<char>(std::toupper(c)) : ch);
    raise = c >= '0' && c <= '9';
  }
  return out;
}

bool IsNestedRecord(const pb::FieldDescriptor* field) {
  if (field->is_repeated() || field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return false;
  // Timestamps and the other well-known types are values, not records of the data model.
  return field->message_type()->file()->package() != "google.protobuf";
}

Result<Fields> ProtoRecursion(const pb::Descriptor* type, int budget, int used) {
  if (type == nullptr) return std::unexpected("data should be pointer: nil");
  if (type->options().map_entry()) {
    return std::unexpected("data should be struct: map entry " + type->full_name());
  }
  const CacheKey key{type, budget, used};
  Cache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.lists.find(key); it != c.lists.end()) return it->second;
  }
  if (auto loop = FindLoop(type)) {
    return std::unexpected("data type refers back to itself through another type: " + *loop);
  }
  auto walked = Walk(type, budget, used);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto list = std::make_shared<const std::vector<Field>>(std::move(*walked));
  // Two tasks that miss at once both walk; the first stored list wins and both are equal.
  std::unique_lock lock(c.mu);
  return c.lists.try_emplace(key, std::move(list)).first->second;
}

}  // namespace props
