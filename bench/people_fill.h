// The people of the benchmarks, written straight into an SQLite store of the current schema:
// `groups` top-level user groups with ids 1 to `groups`, and `users` people with ids and numbers
// from `first_id` on, each in one group and every fourth in a second one, with first names that
// repeat every 20 people. Exits the program on any failure.
#pragma once

#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

// The statement run or prepared on `db`; any failure exits the program with SQLite's text.
void Exec(sqlite3* db, const char* sql);
sqlite3_stmt* Prepare(sqlite3* db, const char* sql);

void FillPeople(const std::string& file, int users, int groups, int first_id = 1);

}  // namespace bench
