#include "datastore/seed.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Rurove/model/user.pb.h"
#include "Rurove/model/useraccount.pb.h"
#include "Rurove/model/workcode.pb.h"
#include "datastore/policy.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/workcode.h"

namespace datastore {
namespace {

// The tables the seed writes. A store holding a row in any of them has been seeded (or has
// been in use, which an unseeded store never is: the host does not start without its seed).
constexpr std::string_view kSeedTables[] = {"policy_account", "policy_password",  "policy_security",
                                            "policy",         "profile",          "entity",
                                            "identity",       "identity_account", "workcode"};

// Those whose ids the database assigns.
constexpr std::string_view kCountedTables[] = {"policy_account", "policy_password", "policy_security", "policy",
                                               "profile",        "entity",          "workcode"};

// The fixed permission rows grant the administrator's rights to profile 1 and the
// supervisor's to profile 2 (permission.cpp).
constexpr std::uint32_t kAdminProfileId = 1;
constexpr std::uint32_t kSupervisorProfileId = 2;

constexpr std::string_view kDefault = "Default";
constexpr std::string_view kDefaultPolicy = "Default policy";

Result<bool> holds_seed_records(Executor& db) {
  for (std::string_view table : kSeedTables) {
    auto rows = db.Query("SELECT 1 FROM " + std::string(table) + " LIMIT 1");
    if (!rows) return WrapError(rows, "cannot read " + std::string(table));
    if (!rows->empty()) return true;
  }
  return false;
}

// The ids of a new store start at 1 again. MySQL does not give back the values a rolled-back
// seed used, so without this a second try would give the profiles other ids than those the
// permission rows name. The tables are empty here, so nothing else changes. MySQL's form is a
// statement that commits by itself and runs before the seed's transaction; SQLite's is part of
// it.
Status restart_ids_mysql(Executor& db) {
  for (std::string_view table : kCountedTables) {
    if (auto s = db.ExecScript("ALTER TABLE " + std::string(table) + " AUTO_INCREMENT = 1"); !s)
      return WrapError(s, "cannot restart the ids of " + std::string(table));
  }
  return {};
}

Status restart_ids_sqlite(Executor& db) {
  for (std::string_view table : kCountedTables) {
    if (auto r = db.Exec("DELETE FROM sqlite_sequence WHERE name = ?", {Value(std::string(table))}); !r)
      return WrapError(r, "cannot restart the ids of " + std::string(table));
  }
  return {};
}

template <class T>
std::unexpected<Error> failed(Result<T>& r, std::string_view what) {
  return WrapError(r, "could not init " + std::string(what));
}

Rurove::model::Profile profile(std::string_view code, std::string_view name, std::string_view description) {
  Rurove::model::Profile p;
  p.set_code(std::string(code));
  p.set_name(std::string(name));
  p.set_description(std::string(description));
  return p;
}

// Gives the record just written to `tables` (its row in each, the first named by the others) the id
// a single server gives it in a new store: the profiles' fixed rights name ids 1 and 2, and the
// administrator is person 1. The database picks ids by its own steps (a Galera node counts by
// the cluster's size from an offset of its own, whatever the session asks), so the id it gave may
// be another. Nothing else names the new row yet, and the seed runs on empty tables.
template <class M>
Status place(Executor& db, M& record, std::uint32_t want, std::initializer_list<std::string_view> tables,
             std::string_view what) {
  if (record.id() == want) return {};
  const bool mysql = db.dialect() == Dialect::MySQL;
  const bool together = mysql && tables.size() > 1;
  // The rows of one record name each other: moved together, checked once they all have moved.
  if (together) {
    if (auto r = db.Exec("SET SESSION foreign_key_checks = 0"); !r) return failed(r, what);
  }
  Status moved;
  for (std::string_view table : tables) {
    auto r = db.Exec("UPDATE " + std::string(table) + " SET id = ? WHERE id = ?", {Value(want), Value(record.id())});
    if (!r) {
      moved = failed(r, what);
      break;
    }
    if (r->affected_rows != 1) {
      moved = fail(ErrorKind::Other, "could not init " + std::string(what) + ": the row of id " +
                                         std::to_string(record.id()) + " in " + std::string(table) +
                                         " could not be given id " + std::to_string(want));
      break;
    }
  }
  // The connection goes back to the pool checking keys again, whatever happened.
  if (together) {
    if (auto r = db.Exec("SET SESSION foreign_key_checks = 1"); !r && moved) return failed(r, what);
  }
  if (!moved) return moved;
  record.set_id(want);
  return {};
}

// The records, in order, each through its family's insert.
Status write_records(Executor& db) {
  Rurove::model::PolicyAccount account_policy;
  account_policy.set_name(std::string(kDefault));
  account_policy.set_description(std::string(kDefaultPolicy));
  account_policy.set_lock_duration(3600);
  account_policy.set_lock_threshold(5);
  account_policy.set_lock_reset(3600);
  auto pa = WriteRecord(db, PolicyAccountFamily(), std::move(account_policy), std::nullopt);
  if (!pa) return failed(pa, "PolicyAccount default");
  if (auto s = place(db, *pa, 1, {"policy_account"}, "PolicyAccount default"); !s) return s;

  Rurove::model::PolicyPassword password_policy;
  password_policy.set_name(std::string(kDefault));
  password_policy.set_description(std::string(kDefaultPolicy));
  password_policy.set_history(5);
  password_policy.set_min_age(0);
  password_policy.set_max_age(0);
  password_policy.set_prompt_days_before(5);
  password_policy.set_min_length(6);
  password_policy.set_complex(true);
  auto pp = WriteRecord(db, PolicyPasswordFamily(), std::move(password_policy), std::nullopt);
  if (!pp) return failed(pp, "PolicyPassword default");
  if (auto s = place(db, *pp, 1, {"policy_password"}, "PolicyPassword default"); !s) return s;

  Rurove::model::PolicySecurity security_policy;
  security_policy.set_name(std::string(kDefault));
  security_policy.set_description(std::string(kDefaultPolicy));
  security_policy.set_inactive_limit(3600);
  auto ps = WriteRecord(db, PolicySecurityFamily(), std::move(security_policy), std::nullopt);
  if (!ps) return failed(ps, "PolicySecurity default");
  if (auto s = place(db, *ps, 1, {"policy_security"}, "PolicySecurity default"); !s) return s;

  Rurove::model::Policy policy;
  policy.set_code("01");
  policy.set_name(std::string(kDefault));
  policy.set_description(std::string(kDefaultPolicy));
  policy.set_policy_account_id(pa->id());
  policy.set_policy_password_id(pp->id());
  policy.set_policy_security_id(ps->id());
  auto po = WriteRecord(db, PolicyFamily(), std::move(policy), std::nullopt);
  if (!po) return failed(po, "Policy default");
  if (auto s = place(db, *po, 1, {"policy"}, "Policy default"); !s) return s;

  auto admin =
      WriteRecord(db, ProfileFamily(), profile("ADMIN", "Administrator", "Global administrator"), std::nullopt);
  if (!admin) return failed(admin, "Profile admin");
  if (auto s = place(db, *admin, kAdminProfileId, {"profile"}, "Profile admin"); !s) return s;
  auto super = WriteRecord(db, ProfileFamily(), profile("SUPER", "Supervisor", "Grouep supervisor"), std::nullopt);
  if (!super) return failed(super, "Profile supervisor");
  if (auto s = place(db, *super, kSupervisorProfileId, {"profile"}, "Profile supervisor"); !s) return s;
  auto user_profile = WriteRecord(db, ProfileFamily(), profile("USER", "User", "User access"), std::nullopt);
  if (!user_profile) return failed(user_profile, "Profile user");
  if (auto s = place(db, *user_profile, 3, {"profile"}, "Profile user"); !s) return s;

  // The number is given, so none is looked up.
  Rurove::model::User person;
  person.set_code("1");
  person.set_number(1);
  person.set_name_first("Administrator");
  person.set_enabled(true);
  person.set_type(Rurove::model::NORMAL);
  person.set_sync(Rurove::model::SYNC_NONE);
  person.set_gender(Rurove::model::UNKNOWN_Gender);
  auto user = CreateOrUpdateUser(db, std::move(person), std::nullopt);
  if (!user) return failed(user, "User admin");
  if (auto s = place(db, *user, 1, {"entity", "identity"}, "User admin"); !s) return s;

  Rurove::model::UserAccount login;
  login.set_id(user->id());
  login.set_profile_id(admin->id());
  login.set_policy_id(po->id());
  login.set_admin_device(Rurove::model::ADMINISTRATOR);
  login.set_username("admin");
  login.set_lock_tries(0);
  auto account = CreateOrUpdateUserAccount(db, std::move(login), std::nullopt);
  if (!account) return failed(account, "UserAccount user");

  Rurove::model::Workcode work;
  work.set_code("000");
  work.set_number(0);
  work.set_name("Work");
  work.set_color("000000");
  work.set_event(Rurove::model::NONE_WorkcodeEvent);
  work.set_type(Rurove::model::PRODUCTIVE);
  work.set_in_device(false);
  work.set_open_relay(false);
  work.set_description("");
  auto workcode = WriteRecord(db, WorkcodeFamily(), std::move(work), std::nullopt);
  if (!workcode) return failed(workcode, "Workcode work");
  if (auto s = place(db, *workcode, 1, {"workcode"}, "Workcode work"); !s) return s;
  return {};
}

// The seed's transaction on `db`, unless another process has seeded the store since the look
// before it.
Status seed(Executor& db) {
  return db.Write(
      [&](Executor& tx) -> Status {
        auto seeded = holds_seed_records(tx);
        if (!seeded) return std::unexpected(std::move(seeded.error()));
        if (*seeded) return {};
        if (tx.dialect() == Dialect::SQLite) {
          if (auto s = restart_ids_sqlite(tx); !s) return s;
        }
        return write_records(tx);  // nothing stays of a failed one
      },
      "cannot begin the seed", "cannot commit the seed");
}

}  // namespace

Status Seed(Pool& pool) {
  auto held = holds_seed_records(pool);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return {};
  if (pool.dialect() == Dialect::MySQL) {
    if (auto s = restart_ids_mysql(pool); !s) return s;
  }
  return seed(pool);
}

}  // namespace datastore
