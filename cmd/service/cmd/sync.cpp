#include "cmd/service/cmd/sync.h"

#include "Rurove/model/log.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/configuration.h"
#include "datastore/log.h"
#include "datastore/store.h"
#include "pkg/config/logger.h"
#include "pkg/config/summary.h"
#include "pkg/sap/sap.h"
#include "pkg/sync/factory/factory.h"

namespace cmd {
namespace {

namespace rm = Rurove::model;

// The most a command reads in one go.
constexpr std::uint32_t kCommandLimit = 9999;

void AddFilter(rm::Query& q, const char* property, const char* op, const char* value) {
  rm::Filter* f = q.add_filters();
  f->set_property(property);
  f->set_operator_(op);
  f->set_value(value);
}

}  // namespace

int SyncAllAction(datastore::Store& store) {
  rm::Query q;
  q.set_limit(kCommandLimit);
  auto syncs = datastore::GetSyncs(store.db(), q);
  syncer::Tally all;
  auto summary = [&all](std::size_t stopped) {
    std::string line = "copied " + config::Counted(all.created, "user") + ", updated " + std::to_string(all.updated) +
                       ", " + std::to_string(all.failed) + " failed";
    if (stopped > 0) line += ", " + config::Counted(stopped, "synchronization") + " not run";
    config::Summary(line);
  };
  // What ends the command is said on the console too: the operator ran it to see the outcome.
  auto fatal = [&summary](std::size_t stopped, const std::string& text) {
    summary(stopped);
    config::Summary(text);
    config::log.Fatal(text);
  };
  if (!syncs) fatal(0, syncs.error().text);
  for (const rm::Synchronization& s : syncs->data) {
    syncer::Tally tally;
    auto r = syncer::factory::FromSync(&store, s, &tally);
    all += tally;
    if (r) continue;
    // Users that could not be stored were each logged as they failed, and the next definition
    // follows; a run that could not go through its users ends the command.
    if (tally.finished) continue;
    fatal(1, r.error().text());
  }
  summary(0);
  return all.failed > 0 ? 1 : 0;
}

int SyncLogAction(datastore::Store& store) {
  // Page after page in id order, each page from the id after the last one read: the file gets
  // every log the filters match, however many there are, and each page's lines are committed
  // before the next is read, so a run stopped midway is taken up by the next.
  std::uint32_t after = 0;
  std::size_t matched = 0, lines = 0;
  for (;;) {
    rm::Query q;
    q.set_limit(kCommandLimit);
    // The bound in the stored text form: SQLite compares the text, and a "T" in it would drop the
    // whole first day there; MariaDB reads either form as the same time.
    AddFilter(q, "ts", ">", "2020-08-01 00:00:00");
    // The persons the ERP export writes lines for.
    AddFilter(q, "entity.sync", "=", "110");
    AddFilter(q, "entity.number", "<", "5000");
    AddFilter(q, "log.id", ">", std::to_string(after).c_str());
    rm::Sort* by_id = q.add_sorters();
    by_id->set_property("log.id");
    by_id->set_direction("asc");
    auto logs = datastore::List<Rurove::model::Log>(store.db(), datastore::LogFamily(), q);
    if (!logs) config::log.Fatal(logs.error().text);
    // The first page goes to the file even when empty: the file is made, or its failure said.
    if (logs->data.empty() && after > 0) break;

    config::log.Warn("LOGS:");
    config::log.Warn(logs->data.size());
    for (const rm::Log& l : logs->data) config::log.Warn(l.identity_detail().number());

    auto written = sap::SetNewLogs(store.db(), logs->data);
    if (!written) config::log.Fatal(written.error().text);
    matched += logs->data.size();
    lines += *written;
    if (logs->data.size() < kCommandLimit) break;
    after = logs->data.back().id();
  }
  config::Summary("wrote " + config::Counted(lines, "line") + " of " + config::Counted(matched, "log") + " to " +
                  std::string(sap::kFileName));
  return 0;
}

}  // namespace cmd
