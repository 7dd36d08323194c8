#include "cmd/service/cmd/sync.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Rurove/model/log.pb.h"
#include "Rurove/model/query.pb.h"
#include "datastore/configuration.h"
#include "datastore/erpfile.h"
#include "datastore/log.h"
#include "datastore/logwriting.h"
#include "datastore/querybuilder.h"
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

// The persons the ERP runs hand logs of are numbered below this.
constexpr std::uint32_t kErpPersonsBelow = 5000;
constexpr const char* kErpPersonsBelowText = "5000";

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
  // What was done, then what ends the command, once, at Fatal: that line reaches the console
  // whatever the outputs (the operator ran it to see the outcome).
  auto fatal = [&summary](std::size_t stopped, const std::string& text) {
    summary(stopped);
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
  // The cursor passes only logs that were handed, or that no run can hand as the store stands:
  //  - a log that needs a record the store does not hold (its person marked for the ERP, its
  //    terminal, its work code) comes back when that record is made: each run notes the records
  //    there were when it started, and reads again the earlier logs naming one not noted before
  //    (new, made again, renumbered);
  //  - a log id below those read that an open transaction is still writing (MariaDB gives ids at
  //    the insert) is noted with the cursor's move, and every run reads it again until that
  //    transaction has ended. No clock is trusted: the store's own locks tell, and on a cluster,
  //    where those hold on their own node only, the marks of the writes running on any node
  //    (datastore/logwriting.h).
  // Every page's lines are committed with what it moves before the next page is read, and what
  // went to the file is noted by log, so a run stopped anywhere is taken up by the next one and
  // nothing is handed twice.
  datastore::Pool& db = store.db();
  const std::string_view name = sap::kFileName;
  auto cursor = datastore::GetErpCursor(db, name);
  if (!cursor) config::log.Fatal(cursor.error().text);
  auto keys = datastore::GetErpKeysNow(db, kErpPersonsBelow);
  if (!keys) config::log.Fatal(keys.error().text);
  auto noted = datastore::GetErpKeys(db, name);
  if (!noted) config::log.Fatal(noted.error().text);
  std::vector<datastore::ErpKey> fresh, gone;
  std::ranges::set_difference(*keys, *noted, std::back_inserter(fresh));
  std::ranges::set_difference(*noted, *keys, std::back_inserter(gone));
  // The waits are taken before they are read: an edit while this run goes on leaves its log to
  // the next run, whichever row this one read.
  if (auto taken = datastore::ClaimErpWaits(db, name); !taken) config::log.Fatal(taken.error().text);
  auto waits = datastore::GetErpWaits(db, name);
  if (!waits) config::log.Fatal(waits.error().text);

  std::size_t matched = 0, lines = 0;
  bool first = true;
  // The logs after `after` (and up to `upto`) that `narrow` selects, at most a page.
  auto page = [&](std::uint32_t after, std::optional<std::uint32_t> upto,
                  const std::function<void(rm::Query&)>& narrow) {
    rm::Query q;
    q.set_limit(kCommandLimit);
    // The bound in the stored text form: SQLite compares the text, and a "T" in it would drop
    // the whole first day there; MariaDB reads either form as the same time.
    AddFilter(q, "ts", ">", "2020-08-01 00:00:00");
    // The persons the ERP export writes lines for.
    AddFilter(q, "entity.sync", "=", "110");
    AddFilter(q, "entity.number", "<", kErpPersonsBelowText);
    AddFilter(q, "log.id", ">", std::to_string(after).c_str());
    if (upto) AddFilter(q, "log.id", "<=", std::to_string(*upto).c_str());
    narrow(q);
    rm::Sort* by_id = q.add_sorters();
    by_id->set_property("log.id");
    by_id->set_direction("asc");
    auto logs = datastore::List<Rurove::model::Log>(db, datastore::LogFamily(), q);
    if (!logs) config::log.Fatal(logs.error().text);
    return std::move(logs->data);
  };
  // Hands `logs` over with what goes with them.
  auto hand = [&](const std::vector<rm::Log>& logs, std::optional<std::uint32_t> through,
                  const std::function<datastore::Status(datastore::Executor&)>& also) {
    first = false;
    config::log.Warn("LOGS:");
    config::log.Warn(logs.size());
    for (const rm::Log& l : logs) config::log.Warn(l.identity_detail().number());
    auto written = sap::SetNewLogs(db, logs, through, also);
    if (!written) config::log.Fatal(written.error().text);
    matched += logs.size();
    lines += *written;
  };
  // Every log up to `upto` that `narrow` selects, page after page; `done` goes with the last. A
  // log read again this run (it names two records made since) is handed and counted once.
  std::unordered_set<std::uint32_t> reread;
  auto again = [&](std::uint32_t after, std::uint32_t upto, const std::function<void(rm::Query&)>& narrow,
                   const std::function<datastore::Status(datastore::Executor&)>& done) {
    for (;;) {
      std::vector<rm::Log> logs = page(after, upto, narrow);
      const bool last = logs.size() < kCommandLimit;
      const std::uint32_t through = logs.empty() ? after : logs.back().id();
      std::erase_if(logs, [&](const rm::Log& l) { return !reread.insert(l.id()).second; });
      if (!logs.empty() || (last && done)) hand(logs, std::nullopt, last ? done : nullptr);
      if (last) return;
      after = through;
    }
  };

  // What the run's keys bring back: the earlier logs naming a record made since the last run,
  // or all of them, once, for a store whose runs noted no records yet (written before they did).
  // A key is noted in the commit that hands the last of its logs, so that a run stopped on the
  // way goes on from there; a record gone brings nothing back and its key goes at once. The
  // keys of one kind are read together, a group at a time, so that many cost what their logs do.
  using Also = std::function<datastore::Status(datastore::Executor&)>;
  auto note = [&](std::span<const datastore::ErpKey> add, std::span<const datastore::ErpKey> drop) -> Also {
    return [&name, add, drop](datastore::Executor& tx) { return datastore::SetErpKeys(tx, name, add, drop); };
  };
  auto noteNow = [&](std::span<const datastore::ErpKey> add, std::span<const datastore::ErpKey> drop) {
    if (add.empty() && drop.empty()) return;
    auto kept = db.Write(note(add, drop), "cannot start transaction", "cannot commit transaction");
    if (!kept) config::log.Fatal(kept.error().text);
  };
  if (cursor->log == 0) {
    // Nothing was passed yet: every log comes through the cursor.
    noteNow(fresh, gone);
  } else if (noted->empty()) {
    noteNow({}, gone);
    again(
        0, cursor->log, [](rm::Query&) {}, note(fresh, {}));
  } else {
    noteNow({}, gone);
    // As many keys a group as the store's bound on filters leaves beside the run's own (at most
    // 500), as when a group was read by a filter of its keys.
    const std::size_t bound = datastore::GetQueryBounds().filters;
    const std::size_t kKeysAtOnce = bound == 0 ? 500 : std::clamp<std::size_t>(bound, 9, 508) - 8;
    std::vector<std::span<const datastore::ErpKey>> groups;
    for (auto from = fresh.begin(); from != fresh.end();) {
      // The next group: keys of one kind, at most kKeysAtOnce.
      auto to = from;
      while (to != fresh.end() && to->kind == from->kind && to - from < static_cast<std::ptrdiff_t>(kKeysAtOnce)) ++to;
      groups.emplace_back(from, to);
      from = to;
    }
    // Each group's logs are found through the index of its kind's column; a log that names keys
    // of two groups goes with the first. Then all of them are read in one pass in id order, a
    // page at a time, and each group's are handed, with its keys, once the pass is past its last
    // log: the run costs what those logs do, not the groups times the store's logs.
    std::map<std::uint32_t, std::size_t> group_of;
    std::vector<std::uint32_t> last_of(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::vector<std::string> codes;
      for (const datastore::ErpKey& key : groups[g]) codes.push_back(key.code);
      auto ids = sap::LogIdsNaming(db, groups[g].front().kind, codes, 0, cursor->log);
      if (!ids) config::log.Fatal(ids.error().text);
      for (std::uint32_t id : *ids)
        if (!reread.contains(id) && group_of.emplace(id, g).second) last_of[g] = std::max(last_of[g], id);
    }
    std::vector<std::vector<rm::Log>> gathered(groups.size());
    std::vector<bool> handed(groups.size(), false);
    auto finish = [&](std::size_t g) {
      hand(gathered[g], std::nullopt, note(groups[g], {}));
      gathered[g].clear();
      handed[g] = true;
    };
    if (!group_of.empty()) {
      for (std::uint32_t after = group_of.begin()->first - 1;;) {
        std::vector<rm::Log> logs = page(after, group_of.rbegin()->first, [](rm::Query&) {});
        const bool last = logs.size() < kCommandLimit;
        if (!logs.empty()) after = logs.back().id();
        for (rm::Log& l : logs) {
          const auto it = group_of.find(l.id());
          if (it == group_of.end() || !reread.insert(l.id()).second) continue;
          std::vector<rm::Log>& into = gathered[it->second];
          into.push_back(std::move(l));
          if (into.size() >= kCommandLimit) {
            hand(into, std::nullopt, nullptr);
            into.clear();
          }
        }
        if (last) break;
        for (std::size_t g = 0; g < groups.size(); ++g)
          if (!handed[g] && last_of[g] != 0 && last_of[g] <= after) finish(g);
      }
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (!handed[g]) finish(g);
  }
  // The ranges an open transaction was writing in (or an edited log): those it has ended are read
  // a last time. Their logs go together, a page at a time, each page with the ranges it ends, so
  // that many cost what their logs do.
  if (!waits->empty()) {
    auto open = datastore::GetOpenLogRanges(db, *waits);
    if (!open) config::log.Fatal(open.error().text);
    std::vector<rm::Log> pending;
    std::vector<datastore::LogRange> ending;
    auto flush = [&] {
      hand(pending, std::nullopt, [&](datastore::Executor& tx) { return datastore::DropErpWaits(tx, name, ending); });
      pending.clear();
      ending.clear();
    };
    for (const datastore::LogRange& range : *waits) {
      for (std::uint32_t after = range.first - 1;;) {
        std::vector<rm::Log> logs = page(after, range.last, [](rm::Query&) {});
        const bool last = logs.size() < kCommandLimit;
        if (!logs.empty()) after = logs.back().id();
        for (rm::Log& l : logs)
          if (reread.insert(l.id()).second) pending.push_back(std::move(l));
        if (pending.size() >= kCommandLimit) flush();
        if (last) break;
      }
      if (std::ranges::find(*open, range) == open->end()) ending.push_back(range);
    }
    if (!pending.empty() || !ending.empty()) flush();
  }
  // The logs stored after the cursor, a page of ids at a time: the ids that none of them holds,
  // below the last, are either nothing (rolled back, deleted) or a transaction's still open.
  for (std::uint32_t after = cursor->log;;) {
    auto ids = datastore::GetLogIdsAfter(db, after, kCommandLimit);
    if (!ids) config::log.Fatal(ids.error().text);
    if (ids->empty()) {
      // The file is made, or its failure said, also when nothing is new.
      if (first) hand({}, std::nullopt, nullptr);
      break;
    }
    std::vector<datastore::LogRange> gaps;
    std::uint32_t expected = after + 1;
    for (std::uint32_t id : *ids) {
      if (id > expected) gaps.push_back({expected, id - 1});
      expected = id + 1;
    }
    // The writes of logs running on a cluster's nodes, read after the ids: one whose mark is not
    // seen here got ids above them; one seen may still commit in the gaps, which are read again
    // until every write up to the newest seen has ended.
    std::vector<datastore::LogRange> open;
    if (!gaps.empty()) {
      auto marked = datastore::NewestLogWriting(db);
      if (!marked) config::log.Fatal(marked.error().text);
      if (*marked != 0) {
        open.push_back({gaps.front().first, gaps.back().last, *marked});
      } else {
        auto found = datastore::GetOpenLogRanges(db, gaps);
        if (!found) config::log.Fatal(found.error().text);
        open = std::move(*found);
      }
    }
    const std::uint32_t through = ids->back();
    std::vector<rm::Log> logs = page(after, through, [](rm::Query&) {});
    std::erase_if(logs, [&](const rm::Log& l) { return reread.contains(l.id()); });
    hand(
        logs, through,
        open.empty() ? std::function<datastore::Status(datastore::Executor&)>()
                     : [&](datastore::Executor& tx) { return datastore::AddErpWaits(tx, name, open); });
    if (ids->size() < kCommandLimit) break;
    after = through;
  }
  config::Summary("wrote " + config::Counted(lines, "line") + " of " + config::Counted(matched, "log") + " to " +
                  std::string(sap::kFileName));
  return 0;
}

}  // namespace cmd
