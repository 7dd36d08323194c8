/*
 * Derives a record service's method names from a kind, and finds the kind again from the schema.
 * KindOf runs NamesOf on the suffix of each Set method, so both directions keep to one naming
 * rule.
 */
#include "api/record/names.h"

#include <stdexcept>

namespace api::record {

MethodNames NamesOf(const google::protobuf::ServiceDescriptor& service, std::string_view kind) {
  const std::string x(kind);
  return {.list = "Get" + service.name(),
          .get = "Get" + x,
          .create = "Set" + x,
          .update = "Update" + x,
          .remove = "Delete" + x};
}

std::string KindOf(const google::protobuf::ServiceDescriptor& service) {
  // The list's name comes from the service's name alone, so an empty kind is enough to look it up.
  if (service.FindMethodByName(NamesOf(service, {}).list) == nullptr)
    throw std::logic_error("service " + service.full_name() + " has no list named after it");
  std::string kind;
  int found = 0;
  for (int i = 0; i < service.method_count(); ++i) {
    const std::string& name = service.method(i)->name();
    // SetWorkcode offers Workcode as a candidate; one without its Get, Update or Delete is passed
    // over.
    if (!name.starts_with("Set")) continue;
    const MethodNames names = NamesOf(service, std::string_view(name).substr(3));
    if (service.FindMethodByName(names.get) == nullptr || service.FindMethodByName(names.update) == nullptr ||
        service.FindMethodByName(names.remove) == nullptr)
      continue;
    kind = name.substr(3);
    ++found;
  }
  if (found != 1)
    throw std::logic_error("service " + service.full_name() + " names " + std::to_string(found) +
                           " record kinds, not one");
  return kind;
}

}  // namespace api::record
