#include "cmd/service/cmd/sync.h"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "Rurove/model/log.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/configuration.h"
#include "datastore/erpfile.h"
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

// How long after it was stored a log may be passed by the cursor of the ERP runs.
constexpr std::chrono::minutes kSettle{10};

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
  // The logs stored after the one the last run went through, and the earlier ones of the persons
  // whose records changed since the last whole run (marked for the ERP meanwhile): a run with
  // nothing new reads nothing old. Page after page in id order, each page from the id after the
  // last one read, so the file gets every log the filters match however many there are; each
  // page's lines are committed with the cursor before the next is read, so a run stopped midway
  // is taken up by the next, and no log is handed twice.
  auto cursor = datastore::GetErpCursor(store.db(), sap::kFileName);
  if (!cursor) config::log.Fatal(cursor.error().text);
  // The cursor passes only logs stored a while ago: on MariaDB a log of a transaction still open
  // has an id below those of logs committed meanwhile, and a cursor past those would skip it.
  // Logs stored since are read again by the next run, which hands none of them twice.
  const auto settled =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::seconds(kSettle);
  std::vector<std::uint32_t> changed;
  if (cursor->settled && cursor->log > 0) {
    auto persons = datastore::GetErpPersonsChangedSince(store.db(), *cursor->settled);
    if (!persons) config::log.Fatal(persons.error().text);
    changed = std::move(*persons);
  }

  std::size_t matched = 0, lines = 0;
  bool first = true;
  // One pass through the logs `narrow` selects, from the id after `after` on; `advance` moves
  // the cursor along with the settled logs.
  auto pass = [&](std::uint32_t after, const std::function<void(rm::Query&)>& narrow, bool advance) {
    for (bool passing = advance;;) {
      rm::Query q;
      q.set_limit(kCommandLimit);
      // The bound in the stored text form: SQLite compares the text, and a "T" in it would drop
      // the whole first day there; MariaDB reads either form as the same time.
      AddFilter(q, "ts", ">", "2020-08-01 00:00:00");
      // The persons the ERP export writes lines for.
      AddFilter(q, "entity.sync", "=", "110");
      AddFilter(q, "entity.number", "<", "5000");
      AddFilter(q, "log.id", ">", std::to_string(after).c_str());
      narrow(q);
      rm::Sort* by_id = q.add_sorters();
      by_id->set_property("log.id");
      by_id->set_direction("asc");
      auto logs = datastore::List<Rurove::model::Log>(store.db(), datastore::LogFamily(), q);
      if (!logs) config::log.Fatal(logs.error().text);
      // The first page goes to the file even when empty: the file is made, or its failure said.
      if (logs->data.empty() && !first) return;
      first = false;

      config::log.Warn("LOGS:");
      config::log.Warn(logs->data.size());
      for (const rm::Log& l : logs->data) config::log.Warn(l.identity_detail().number());

      std::optional<std::uint32_t> through;
      for (const rm::Log& l : logs->data) {
        passing = passing && l.has_created_at() &&
                  datastore::DateTime(std::chrono::seconds(l.created_at().seconds())) <= settled;
        if (!passing) break;
        through = l.id();
      }
      auto written = sap::SetNewLogs(store.db(), logs->data, through);
      if (!written) config::log.Fatal(written.error().text);
      matched += logs->data.size();
      lines += *written;
      if (logs->data.size() < kCommandLimit) return;
      after = logs->data.back().id();
    }
  };
  const std::string upto = std::to_string(cursor->log);
  for (std::uint32_t person : changed) {
    const std::string number = std::to_string(person);
    pass(
        0,
        [&](rm::Query& q) {
          AddFilter(q, "log.entity", "=", number.c_str());
          AddFilter(q, "log.id", "<=", upto.c_str());
        },
        false);
  }
  pass(
      cursor->log, [](rm::Query&) {}, true);
  if (auto noted = datastore::SetErpCursorSettled(store.db(), sap::kFileName, settled); !noted)
    config::log.Fatal(noted.error().text);
  config::Summary("wrote " + config::Counted(lines, "line") + " of " + config::Counted(matched, "log") + " to " +
                  std::string(sap::kFileName));
  return 0;
}

}  // namespace cmd
