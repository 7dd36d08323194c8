// The record-field walker: the columns of a record type, nested data-model messages flattened
// into dotted column keys ("group.parent.name"). Used by the spreadsheet export.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/result/result.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace props {

template <class T>
using Result = result::Kept<T, std::string>;

// One column of a record type.
struct Field {
  std::string name;         // declaration name in upper camel case ("CreatedAt"): the header text
  std::string schema_name;  // "created_at"
  std::string json_name;    // "createdAt"
  int number = 0;
  const google::protobuf::FieldDescriptor* descriptor = nullptr;  // the field itself, with its type
  // The column key: the JSON name, dotted behind the keys of the enclosing message fields.
  std::string json;
  // The fields to follow from the record to the value, the last one being `descriptor`.
  std::vector<const google::protobuf::FieldDescriptor*> path;
};

using Fields = std::shared_ptr<const std::vector<Field>>;

// The columns of `type`, in declaration order. A singular message field of the data model is
// flattened; a field of the record's own type counts against `budget` (with `used` counted so
// far): once the budget is spent, further message fields are left out. Lists come from a
// process-wide cache after the first walk of a type.
Result<Fields> ProtoRecursion(const google::protobuf::Descriptor* type, int budget, int used);

// "created_at" -> "CreatedAt", "address2_line" -> "Address2Line".
std::string UpperCamel(std::string_view schema_name);

// Whether the walker flattens this field (one message of the data model; timestamps, other
// well-known types and lists are single columns).
bool IsNestedRecord(const google::protobuf::FieldDescriptor* field);

}  // namespace props
