/*
 * Sets up the company place service as a plain row of the shared record layer: the place family
 * supplies the storage operations, and the store pointer is moved on because nothing here needs it
 * afterwards.
 */
#include "api/usercompanyplaces/usercompanyplaces.h"

#include "api/record/record.h"
#include "datastore/company.h"

namespace api::usercompanyplaces {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(
      dispatcher, std::move(store),
      record::Row<Rurove::model::UserCompanyPlace>{
          .service = "Rurove.api.usercompanyplaces.UserCompanyPlaces",
          .store = record::FamilyOps<Rurove::model::UserCompanyPlace, &datastore::UserCompanyPlaceFamily>(),
          .not_found = "UserCompanyPlace not found",
          .export_name = "list.companyPlaces",
      });
}

}  // namespace api::usercompanyplaces
