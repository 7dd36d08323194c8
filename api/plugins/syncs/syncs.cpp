/*
 * Publishes the synchronisation definitions as a record service and adds a method that runs one of
 * them. The run takes place within the call: it first waits for its turn among the calls to
 * outside systems, then executes the stored definition and turns a failure into a status.
 */
#include "api/plugins/syncs/syncs.h"

#include "api/record/record.h"
#include "datastore/configuration.h"
#include "pkg/server/workers.h"
#include "pkg/sync/factory/factory.h"

namespace api::plugins::syncs {

void Register(server::Dispatcher& dispatcher, std::shared_ptr<datastore::Store> store) {
  using Rurove::model::Synchronization;
  record::Register(
      dispatcher, std::move(store),
      record::Row<Synchronization>{
          .service = "Rurove.api.syncs.Syncs",
          .store = record::StoreOf(record::Functions{.list = &datastore::GetSyncs,
                                                     .get = &datastore::GetSync,
                                                     .write = &datastore::CreateOrUpdateSync,
                                                     .remove = &datastore::DeleteSync}),
          .not_found = "synchronization not found",
          .no_data = "the request has no data",
          .update_without_data_looks_up = false,
          // The run happens inside the call, whatever `enabled` says.
          .extra =
              record::Extra<Synchronization>{
                  .method = "SynchronizeSync",
                  .not_found = "Sync not found",
                  .run =
                      [](server::Call&, datastore::Store& store, const Synchronization& s) {
                        // The run talks to the outside databases.
                        const auto outside = server::Workers::WaitOutside();
                        // The result stays in a local until the lambda returns, so it is held
                        // during the whole run. If it is false, the call ends before the run has
                        // started.
                        if (!outside)
                          return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(server::kOutsideBusy));
                        // A failed run answers NOT_FOUND with its own text, whatever the cause; a
                        // definition without a source gives "Sync Data: Source not found".
                        if (auto ran = syncer::factory::FromSync(&store, s); !ran)
                          return grpc::Status(grpc::StatusCode::NOT_FOUND, "Sync Data: " + ran.error().text());
                        return grpc::Status::OK;
                      }},
          .kind = "Sync",
      });
}

}  // namespace api::plugins::syncs
