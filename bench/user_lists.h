// The store of the user-list benchmarks, and the user family's list statements run bare on
// sqlite3 beside the family. Exits the program on any failure.
#pragma once

#include <cstddef>
#include <string>

#include "Rurove/model/query.pb.h"
#include "datastore/db.h"
#include "datastore/params.h"
#include "tests/fixtures/tempdir.h"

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

// The users of `query` through the family (GetUsers), as a benchmark's round reads them: how many
// records and group memberships the page held.
struct Listed {
  std::size_t rows = 0;
  std::size_t groups = 0;
};
Listed ListUsers(datastore::Pool& pool, const Rurove::model::Query& query);

// Binds the parameters of `named` by position.
void BindAll(sqlite3_stmt* st, const datastore::NamedSql& named, const datastore::Params& params);

// Steps st to its end, reading every column as its type gives it; the number of rows.
std::size_t StepAll(sqlite3_stmt* st);

}  // namespace bench
