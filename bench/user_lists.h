// The store of the user-list benchmarks, and the user family's list statements run bare on
// sqlite3 beside the family. Exits the program on any failure.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Rurove/model/query.pb.h"
#include "datastore/family.h"
#include "datastore/params.h"
#include "datastore/pool.h"
#include "tests/fixtures/tempdir.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

// A store file of the current schema at `file`, and a pool on it.
datastore::Pool NewStore(const std::string& file);

// A store file of the current schema holding FillPeople's `users` people in `groups` groups,
// and a pool on it.
struct PeopleStore {
  PeopleStore(const std::string& name, int users, int groups);
  ~PeopleStore();

  fixtures::TempDir dir;
  std::string file;
  datastore::Pool pool;
};

// The count and the page the user family runs for `query` on SQLite, rewritten to "?", and
// their parameters.
struct UserListSql {
  datastore::NamedSql count;
  datastore::NamedSql page;
  datastore::Params bind;
};
UserListSql UserListStatements(const Rurove::model::Query& query);

// The statements the user family plans for `query` on SQLite, prepared once on `db` and run as
// the family runs them, stepped bare: the count, the page's ids, then the rows of each chunk of
// those ids. Each run gives the number of rows.
class PlannedUserList {
 public:
  PlannedUserList(sqlite3* db, const Rurove::model::Query& query);
  ~PlannedUserList();
  PlannedUserList(const PlannedUserList&) = delete;
  PlannedUserList& operator=(const PlannedUserList&) = delete;
  std::size_t Run();

 private:
  struct Prepared {
    sqlite3_stmt* st = nullptr;
    datastore::NamedSql named;
    std::vector<int> id_at;  // for each parameter, the page id it takes; -1: one of the plan's
  };
  Prepared prepare(const std::string& sql);
  // The rows of `n` ids: the plan's parameters, then the ids by their place.
  Prepared& rows(std::size_t n);

  sqlite3* db_;
  datastore::detail::ListStatements plan_;
  Prepared count_, ids_;
  std::map<std::size_t, Prepared> rows_;
  std::vector<long long> page_;
};

// The users of `query` through the family (GetUsers), as a benchmark's round reads them: how many
// records and group memberships the page held.
struct Listed {
  std::size_t rows = 0;
  std::size_t groups = 0;
};
Listed ListUsers(datastore::Pool& pool, const Rurove::model::Query& query);
// The same list as a call builds its reply: read in place into a repeated field on an arena of
// its own, which goes with the page.
Listed ListUsersInPlace(datastore::Pool& pool, const Rurove::model::Query& query);

// The same list as a gRPC call sends it: the users' wire bytes, as the row reader writes them.
Listed ListUsersWire(datastore::Pool& pool, const Rurove::model::Query& query);

// A supervisor of the groups 1 to 10, as the services scope the list.
datastore::Scope TenGroups();

// Binds the parameters of `named` by position.
void BindAll(sqlite3_stmt* st, const datastore::NamedSql& named, const datastore::Params& params);

// Steps st to its end, reading every column as its type gives it; the number of rows.
std::size_t StepAll(sqlite3_stmt* st);

}  // namespace bench
