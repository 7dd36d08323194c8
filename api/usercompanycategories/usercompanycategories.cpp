/*
 * Registers the company category record service by handing one row of settings to the shared
 * record layer, which reaches the stored rows through the category family; the row sets neither
 * rights nor hooks of its own.
 */
#include "api/usercompanycategories/usercompanycategories.h"

#include "api/record/record.h"
#include "datastore/company.h"

namespace api::usercompanycategories {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  record::Register(
      dispatcher, std::move(store),
      record::Row<Rurove::model::UserCompanyCategory>{
          .service = "Rurove.api.usercompanycategories.UserCompanyCategories",
          .store = record::FamilyOps<Rurove::model::UserCompanyCategory, &datastore::UserCompanyCategoryFamily>(),
          .not_found = "UserCompanyCategory not found",
          .export_name = "list.companyCategories",
      });
}

}  // namespace api::usercompanycategories
