/*
 * Supplies the shared record service with what is particular to configuration rows: five datastore
 * functions for storage, and a pair of hooks that treat a row's password on its way in and on its
 * way out.
 */
#include "api/configurations/configurations.h"

#include "api/plugins/connection.h"
#include "api/record/record.h"
#include "datastore/configuration.h"

namespace api::configurations {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  using Rurove::model::Configuration;
  // The store is handed over here, so code added after this call must not use it.
  record::Register(
      dispatcher, std::move(store),
      record::Row<Configuration>{
          .service = "Rurove.api.configurations.Configurations",
          .store = record::StoreOf(record::Functions{.list = &datastore::GetConfigurations,
                                                     .get = &datastore::GetConfiguration,
                                                     .write = &datastore::CreateOrUpdateConfiguration,
                                                     .remove = &datastore::DeleteConfiguration,
                                                     .lock = &datastore::LockConfiguration}),
          .not_found = "Configuration not found",
          .hooks = {.before_write =
                        [](server::Call&, datastore::Executor&, Configuration& row, const Configuration* stored) {
                          // Since redact blanks the password in replies, a client that saves a row
                          // as it read it sends none back; the stored row supplies it. With a null
                          // stored there is nothing to keep, and the row goes on as sent.
                          if (stored != nullptr) plugins::KeepRowPassword(row, *stored);
                          return grpc::Status::OK;
                        },
                    .redact = [](const model::Caller&, Configuration& row) { plugins::BlankRowPassword(row); }},
          .no_data = "the request has no data",
      });
}

}  // namespace api::configurations
