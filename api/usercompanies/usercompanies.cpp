/*
 * Binds the company data of a person to the shared record layer: a single Row names the table
 * family, the write function, the person scope and the export, and record::Register puts it on the
 * dispatcher. Rows that exist are limited by the two person hooks, while a create, which has no
 * row yet, is limited in before_write.
 */
#include "api/usercompanies/usercompanies.h"

#include <utility>

#include "Rurove/model/usercompany.pb.h"
#include "api/record/person.h"
#include "api/record/record.h"
#include "datastore/company.h"

namespace api::usercompanies {

namespace rm = Rurove::model;

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(dispatcher, std::move(store),
                   record::Row<rm::UserCompany>{
                       .service = "Rurove.api.usercompanies.UserCompanies",
                       // Keyed by its person: a create locks the person's id too.
                       .store = record::FamilyOps<rm::UserCompany, &datastore::UserCompanyFamily>(
                           {.write = &datastore::CreateOrUpdateUserCompany, .keyed = true}),
                       .not_found = "UserCompany not found",
                       .export_name = "list.userCompanies",
                       .rights = {.key = "users", .scoping = record::Scoping::Person},
                       .hooks =
                           {
                               .scope = record::person::Scope,
                               .within = record::person::Within<rm::UserCompany>,
                               .before_write = [](server::Call& call, datastore::Executor& db, rm::UserCompany& record,
                                                  const rm::UserCompany* stored) -> grpc::Status {
                                 if (stored != nullptr) return grpc::Status::OK;
                                 // The person named by the new record decides: an id outside the
                                 // caller's groups answers "User not found", and nothing is
                                 // stored.
                                 return record::person::CreateWithin(call, db, record.id());
                               },
                           },
                   });
}

}  // namespace api::usercompanies
