/*
 * Turns one declared row into authorisation rules: it checks that the row agrees with itself,
 * finds the service's protobuf descriptor to learn the method names, and appends one rule for each
 * of the five record methods, then one for the extra method if the row has it.
 */
#include "api/record/rights.h"

#include <stdexcept>

#include <google/protobuf/descriptor.h>

#include "api/record/names.h"
#include "pkg/server/dispatcher.h"

namespace api::record {

void AppendRules(const Declared& row, std::deque<std::string>& names, std::vector<server::AuthzRule>& rules) {
  if (row.rights.key.empty()) throw std::logic_error("record service " + std::string(row.service) + " names no key");
  // UserGroup is not narrowed in this sense, so such a row must leave `scoped` false, just as None
  // must.
  const bool narrowed = row.rights.scoping == Scoping::Person || row.rights.scoping == Scoping::Device;
  if (row.scoped != narrowed)
    throw std::logic_error("record service " + std::string(row.service) +
                           (row.scoped ? ": a scoped list reaches neither a person nor a device"
                                       : ": reaches a person or a device without a scoped list"));
  const google::protobuf::ServiceDescriptor& service = server::ServiceOf(row.service);
  const MethodNames methods = NamesOf(service, KindOf(service));
  const Rights& r = row.rights;
  auto add = [&](const std::string& method, std::uint32_t bit, std::string_view unknown_caller = {},
                 std::string_view person = {}, std::string_view device = {}) {
    const std::string& name = names.emplace_back("/" + service.full_name() + "/" + method);
    rules.push_back(server::NeedsPermission(name, r.key, bit, unknown_caller, person, server::Judged::ByHooks));
    rules.back().device = device;
  };
  // Only the list carries the row's text for a caller that no longer exists; it names no person.
  add(methods.list, server::kRead, r.list_unknown_caller);
  add(methods.get, server::kRead, {}, r.person);
  // A create takes its person from `created_person`, not `person`, and like the update it also
  // carries `written_device`.
  add(methods.create, server::kCreate, {}, r.created_person, r.written_device);
  add(methods.update, server::kUpdate, {}, r.person, r.written_device);
  add(methods.remove, server::kDelete, {}, r.person);
  if (row.extra_method.empty()) return;
  // The five rules above are already in `rules` when this throws.
  if (row.extra_bit == 0)
    throw std::logic_error("record service " + std::string(row.service) + ": its extra method has no bit");
  add(std::string(row.extra_method), row.extra_bit);
}

}  // namespace api::record
