// The record kinds without hooks of their own: each is one row of the table in records.cpp (its
// service, store family, not-found text, export and rights), registered in a loop. A kind that
// adds hooks or methods declares the same row type (record::Row) in a folder of its own.
//
// The rows register at their places in the order of the service table (api/services.cpp), one
// part at a time; their rights are the authorisation rules of their methods, each rule registered
// with its method (record::AppendRules; api/authz.cpp holds only the methods outside the frame). A new kind without
// hooks is a row here (any part) beside its messages, its schema step and its store family.
#pragma once

#include <cstdint>

#include "api/record/service.h"

namespace api::records {

// Where a row registers among the services with folders of their own.
enum class Part : std::uint8_t {
  CompanyCatalogues,  // after the company data
  WorkCodes,          // after the user groups
  Policies,           // after the profiles
  Configurations,     // after the contact fields
  Plugins,            // after the ZIR databases: synchronisations, access levels, device groups
};

// Registers the rows of `part`, in the table's order.
void Register(server::Dispatcher& dispatcher, const std::shared_ptr<datastore::Store>& store, Part part);

}  // namespace api::records
