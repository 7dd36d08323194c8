/*
 * Ties the company contract service name to the contract family in the store, along with its
 * not-found text and export name, and leaves the calls themselves to the shared record layer.
 */
#include "api/usercompanycontracts/usercompanycontracts.h"

#include "api/record/record.h"
#include "datastore/company.h"

namespace api::usercompanycontracts {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(
      dispatcher, std::move(store),
      record::Row<Rurove::model::UserCompanyContract>{
          .service = "Rurove.api.usercompanycontracts.UserCompanyContracts",
          .store = record::FamilyOps<Rurove::model::UserCompanyContract, &datastore::UserCompanyContractFamily>(),
          .not_found = "UserCompanyContract not found",
          .export_name = "list.companyContracts",
      });
}

}  // namespace api::usercompanycontracts
