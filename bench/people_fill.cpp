/*
 * Fills an existing SQLite store with made-up groups and people through prepared INSERTs, all in
 * one transaction. Groups go in first, then each person's rows follow in turn, tied together by
 * one shared id. The values come from the loop counter alone, so equal arguments give equal rows.
 * Every checked SQLite call ends the process on failure, and a failure before COMMIT leaves none
 * of the rows in the store.
 */
#include "bench/people_fill.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {
namespace {

// FillPeople indexes both tables with a literal 20, so their length and that number must change
// together.
const char* const kFirst[] = {"Ana",   "Bruno", "Carla",  "David", "Elena",  "Fermin", "Gloria",
                              "Hugo",  "Irene", "Jorge",  "Karen", "Luis",   "Marta",  "Nuria",
                              "Oscar", "Paula", "Quique", "Rosa",  "Sergio", "Teresa"};
const char* const kLast[] = {"Garcia",  "Lopez",  "Martin", "Sanchez", "Perez",  "Gomez", "Ruiz",
                             "Diaz",    "Moreno", "Alonso", "Navarro", "Torres", "Ramos", "Gil",
                             "Serrano", "Blanco", "Molina", "Castro",  "Ortega", "Rubio"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "people fill: %s\n", what.c_str());
  std::exit(1);
}

// For statements that return no rows. The reset lets the statement run again but keeps its old
// bindings, so callers bind each parameter anew.
void step_done(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_reset(st);
}

}  // namespace

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
}

// The caller owns the statement and must finalize it before closing the connection.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  return st;
}

void FillPeople(const std::string& file, int users, int groups, int first_id) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("cannot open the file");
  // One transaction spares a commit for each row.
  Exec(db, "BEGIN");
  sqlite3_stmt* g = Prepare(db,
                            "INSERT INTO identity_group (id, pid, lvl, lft, rgt, code, name, "
                            "description, deleted_at) VALUES (?, NULL, 0, 0, 0, ?, ?, NULL, NULL)");
  for (int i = 1; i <= groups; ++i) {
    std::string code = "G" + std::to_string(i), name = "Group " + std::to_string(i);
    sqlite3_bind_int(g, 1, i);
    sqlite3_bind_text(g, 2, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(g, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    step_done(db, g);
  }
  sqlite3_finalize(g);

  sqlite3_stmt* e = Prepare(db,
                            "INSERT INTO entity (id, type, sync, code, number, thumbnail, "
                            "date_start, date_end, created_at, updated_at, deleted_at) VALUES "
                            "(?, 1, 0, ?, ?, NULL, NULL, NULL, '2024-01-01 00:00:00', "
                            "'2024-01-01 00:00:00', NULL)");
  sqlite3_stmt* id = Prepare(db,
                             "INSERT INTO identity (id, name_first, name_middle, name_last, "
                             "gender, locale, timezone, enabled, type, comments, id_card) VALUES "
                             "(?, ?, ?, ?, 1, 'es_ES', 'Europe/Madrid', 1, 1, '', ?)");
  sqlite3_stmt* m = Prepare(db, "INSERT INTO identity_group_map (identity_id, identity_group_id) VALUES (?, ?)");
  for (int i = 1; i <= users; ++i) {
    // Codes and cards count from 1 whatever first_id is: i = 3 with first_id = 1000 gives id 1002,
    // EMP3 and C23757.
    std::string code = "EMP" + std::to_string(i), card = "C" + std::to_string(i * 7919);
    sqlite3_bind_int(e, 1, first_id + i - 1);
    sqlite3_bind_text(e, 2, code.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(e, 3, first_id + i - 1);
    step_done(db, e);
    sqlite3_bind_int(id, 1, first_id + i - 1);
    // The three indexes work like digits in base 20, so full names repeat only after 8000 people:
    // i = 45 gives Fermin Martin Garcia. The arrays outlive the statement, so SQLite needs no
    // copy.
    sqlite3_bind_text(id, 2, kFirst[i % 20], -1, SQLITE_STATIC);
    sqlite3_bind_text(id, 3, kLast[(i / 20) % 20], -1, SQLITE_STATIC);
    sqlite3_bind_text(id, 4, kLast[(i / 400) % 20], -1, SQLITE_STATIC);
    sqlite3_bind_text(id, 5, card.c_str(), -1, SQLITE_TRANSIENT);
    step_done(db, id);
    sqlite3_bind_int(m, 1, first_id + i - 1);
    // The remainder needs groups to be at least 1.
    sqlite3_bind_int(m, 2, 1 + i % groups);
    step_done(db, m);
    if (i % 4 == 0) {
      sqlite3_bind_int(m, 1, first_id + i - 1);
      // Wraps round at the end: with 5 groups, person 4 is in group 5 and then group 1. The two
      // differ only when there are at least 2 groups.
      sqlite3_bind_int(m, 2, 1 + (i + 1) % groups);  // the next group along
      step_done(db, m);
    }
  }
  sqlite3_finalize(e);
  sqlite3_finalize(id);
  sqlite3_finalize(m);
  Exec(db, "COMMIT");
  // Stores table statistics in the file, so that later connections plan their queries with them.
  Exec(db, "ANALYZE");
  sqlite3_close(db);
}

}  // namespace bench
