// The record frame's naming rule: which methods of a record service's schema the frame serves.
// For the service Rurove.api.workcodes.Workcodes of kind Workcode: GetWorkcodes (the service's
// own name) lists, GetWorkcode reads one, SetWorkcode creates, UpdateWorkcode updates and
// DeleteWorkcode deletes. The frame registers them; the authorisation table gives each the bit
// its verb needs.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace api::record {

struct MethodNames {
  std::string list, get, create, update, remove;
};

MethodNames NamesOf(const google::protobuf::ServiceDescriptor& service, std::string_view kind);

// The kind a record service's schema names: the one X for which it holds Get<X>, Set<X>,
// Update<X> and Delete<X> beside its list. Throws std::logic_error when the list is missing or
// there is no such X, or more than one.
std::string KindOf(const google::protobuf::ServiceDescriptor& service);

}  // namespace api::record
