/*
 * Brings people, rights, work codes, terminals, credentials and punches from an outside database
 * into the program's own store and the identification service, and writes an enrolment file for
 * the terminals. An action reads the settings and runs one step, and `Finish` turns the step's
 * error into a fatal line. Records are matched by code, because outside ids do not hold in the
 * store; `MigrateData` therefore writes groups before people, and people and profiles before
 * accounts, growing lookup tables as it goes. A record that fails for its own sake is noted and
 * passed over, and `Refusals` reports those notes as one error at the end, after the rest has been
 * written.
 */
#include "pkg/plugins/quelmo/migrate/migrate.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "Rurivuruz/api/terminals/terminals.pb.h"
#include "Rurivuruz/model/user.pb.h"
#include "Rurove/model/policy.pb.h"
#include "Rurove/model/policyaccount.pb.h"
#include "Rurove/model/policypassword.pb.h"
#include "Rurove/model/policysecurity.pb.h"
#include "api/accountrights/keep_written.h"
#include "datastore/credential.h"
#include "datastore/device.h"
#include "datastore/family.h"
#include "datastore/log.h"
#include "datastore/logkey.h"
#include "datastore/logwriting.h"
#include "datastore/pin.h"
#include "datastore/policy.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "datastore/workcode.h"
#include "internal/pkg/text/text.h"
#include "pkg/config/logger.h"
#include "pkg/config/reader.h"
#include "pkg/config/settings.h"
#include "pkg/config/summary.h"
#include "pkg/rurivuruz/credentials.h"

namespace quelmo::migrate {
namespace {

namespace rm = Rurove::model;
namespace rv = Rurivuruz::model;
using datastore::Error;
using datastore::ErrorKind;

// Put in front of the errors of a step; `Refusals` also opens its closing list with one of them.
constexpr std::string_view kData = "can't migrate data";
constexpr std::string_view kIdentifications = "can't migrate identifiations";
constexpr std::string_view kLogs = "can't migrate logs";
constexpr std::string_view kConnection = "can't get quelmo connection";
// The most a store read takes in one go.
constexpr std::uint32_t kAll = 500000;

// Returned as `std::unexpected`, so the same call serves functions that return a `Status` and
// those that return a `Result`.
std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{ErrorKind::Other, std::move(text)}); }

// Call it only on a result that holds an error. The error is moved out, so `r` must not be asked
// for it afterwards.
template <class T>
std::unexpected<Error> Wrapped(Result<T>& r, std::string_view context) {
  return std::unexpected(std::move(r.error()).Wrap(context));
}

// A failed outside read, naming the server when it gave no answer (Database::NameServer).
template <class T>
std::unexpected<Error> FromOutside(Result<T>& r, const database::Database& outside, std::string_view context) {
  return std::unexpected(outside.NameServer(std::move(r.error()).Wrap(context)));
}

// Sets the limit explicitly to `kAll`; a `Known` table filled from such a read covers at most that
// many records.
rm::Query All() {
  rm::Query q;
  q.set_limit(kAll);
  return q;
}

// Code → id of what the store holds of one kind, and for numbered kinds number → code.
struct Known {
  std::map<std::string, std::uint32_t> ids;
  std::map<std::uint32_t, std::string> numbers;

  // Answers 0 for a code that is not held, and callers read 0 as "none". Using `ids[code]` instead
  // would add an entry and make a later `contains` true.
  std::uint32_t id(const std::string& code) const {
    auto it = ids.find(code);
    return it == ids.end() ? 0 : it->second;
  }
};

// Fills `ids` only. Where numbers must be unique too, as for people and work codes, the caller
// fills `numbers` itself.
template <class M>
Known Index(const std::vector<M>& records) {
  Known k;
  for (const M& r : records) k.ids[r.code()] = r.id();
  return k;
}

// A number `holder` already holds under another code: the line and the entry of the final list.
std::string NumberTaken(std::string_view kind, std::uint32_t number, const std::string& code,
                        const std::string& holder) {
  // Gives, for example, "person A7 not written: its number 12 belongs to person A3".
  const std::string k(kind);
  return k + " " + code + " not written: its number " + std::to_string(number) + " belongs to " + k + " " + holder;
}

// A write that failed for the record's own sake (a value its column cannot hold, a clash with a
// stored record): the record is left out and the step goes on. A store that cannot be reached
// ends the step.
bool RecordFault(const Error& e) {
  // Decides by exclusion: an error of any kind other than these three costs one record, not the
  // step.
  return !e.Is(ErrorKind::Connection) && !e.Is(ErrorKind::Closed) && !e.Is(ErrorKind::Busy);
}

// A record the store refused: its Error line, and the entry of the final list.
void Refuse(std::vector<std::string>& refused, const std::string& what, const Error& e) {
  // The log takes its text from the list, so the line and the closing entry are identical.
  refused.push_back(what + " not written: " + e.text);
  config::log.Error(refused.back());
}

// The first outside row of each code, so that a second one is named beside it: the first
// stays the one migrated, the later one is left out, named among the records not written (an
// Error line and the step's closing list), so that it shows at the built-in level.
class FirstOfCode {
 public:
  // Holds a reference to the caller's list, which therefore has to outlive this object.
  FirstOfCode(std::string_view kind, std::vector<std::string>& refused) : kind_(kind), refused_(refused) {}
  // False (after the line) when an earlier row had the code.
  bool Take(const std::string& code, std::string key) {
    // `try_emplace` leaves the stored key alone when the code is already there, so a third row
    // with the same code is still reported against the first one.
    auto [it, added] = first_.try_emplace(code, key);
    if (!added) {
      refused_.push_back(kind_ + " " + code + " " + key + " not written: two outside " + kind_ +
                         " rows have the code " + code + ": " + it->second + " and " + key + "; the first is kept");
      config::log.Error(refused_.back());
    }
    return added;
  }

 private:
  std::string kind_;
  std::vector<std::string>& refused_;
  std::map<std::string, std::string> first_;
};

// The end of a step: the records refused and the outside rows left out, as one error listing
// them all, or none.
Status Refusals(std::string_view context, std::vector<std::string> refused, database::Database& outside) {
  // Besides the refused records, the list includes the outside rows that could not be read. A step
  // that wrote everything else still returns an error if either kind exists.
  const std::vector<std::string> skipped = outside.TakeSkipped();
  refused.insert(refused.end(), skipped.begin(), skipped.end());
  if (refused.empty()) return {};
  std::string text = std::string(context) + ": " + std::to_string(refused.size()) + " records not written:";
  for (const std::string& r : refused) text += "\n" + r;
  return Fail(std::move(text));
}

// Finds the policy with code "01" or creates it, and hands back its id for the accounts. A policy
// already there is used as it stands, without comparing its values. A failure here ends the
// migration, because accounts cannot be written without a policy id.
Status MigratePolicy(datastore::Executor& db, std::uint32_t& policy_id) {
  auto policies = datastore::List<Rurove::model::Policy>(db, datastore::PolicyFamily(), All());
  if (!policies) return Wrapped(policies, kData);
  for (const rm::Policy& p : policies->data) {
    if (p.code() == "01") {
      policy_id = p.id();
      return {};
    }
  }
  rm::PolicyAccount account;
  account.set_name("Normal");
  account.set_lock_duration(3600);
  account.set_lock_threshold(5);
  account.set_lock_reset(3600);
  auto pa = datastore::WriteRecord(db, datastore::PolicyAccountFamily(), std::move(account), std::nullopt);
  if (!pa) return Wrapped(pa, kData);
  rm::PolicyPassword password;
  password.set_name("Normal");
  password.set_history(5);
  password.set_min_age(0);
  password.set_max_age(0);
  password.set_prompt_days_before(5);
  password.set_min_length(6);
  password.set_complex(false);
  auto pp = datastore::WriteRecord(db, datastore::PolicyPasswordFamily(), std::move(password), std::nullopt);
  if (!pp) return Wrapped(pp, kData);
  rm::PolicySecurity security;
  security.set_name("Normal");
  security.set_inactive_limit(3600);
  auto ps = datastore::WriteRecord(db, datastore::PolicySecurityFamily(), std::move(security), std::nullopt);
  if (!ps) return Wrapped(ps, kData);
  // The policy points at the sub-policies just written, whatever ids the store gave them.
  rm::Policy policy;
  policy.set_code("01");
  policy.set_name("Normal");
  policy.set_policy_account_id(pa->id());
  policy.set_policy_password_id(pp->id());
  policy.set_policy_security_id(ps->id());
  auto po = datastore::WriteRecord(db, datastore::PolicyFamily(), std::move(policy), std::nullopt);
  if (!po) return Wrapped(po, kData);
  policy_id = po->id();
  return {};
}

// Profile code → id: the fixed outside codes go to the store's own seeded rights, the site's
// profiles ("P" + id) to the profiles migrated.
Status MigrateProfiles(datastore::Executor& db, database::Database& outside,
                       std::map<std::string, std::uint32_t>& table, std::vector<std::string>& refused) {
  // Fills `table` from outside profile code to store id. `MigrateAccounts` looks logins up in it,
  // and a login whose profile is missing there gets no account.
  auto theirs = outside.GetProfiles({});
  if (!theirs) return FromOutside(theirs, outside, kData);
  auto ours = datastore::List<Rurove::model::Profile>(db, datastore::ProfileFamily(), All());
  if (!ours) return Wrapped(ours, kData);
  Known known = Index(ours->data);
  // The store's seeded profiles: administrator, group supervisor, user.
  for (const auto& [outside_code, seeded] :
       {std::pair{"01", "ADMIN"}, {"02", "SUPER"}, {"03", "USER"}, {"05", "USER"}}) {
    const std::uint32_t id = known.id(seeded);
    // Without the seeded profiles the fixed codes would lead nowhere, so this ends the step
    // instead of counting as one refused record.
    if (id == 0) return Fail(std::string(kData) + ": the store has no profile " + seeded);
    table[outside_code] = id;
  }
  for (rm::Profile& p : *theirs) {
    // A profile from an earlier run is not written again, but its id still has to enter the table
    // for the accounts.
    if (std::uint32_t id = known.id(p.code()); id != 0) {
      table[p.code()] = id;
      continue;
    }
    // Copied first because `p` is moved into the write, and a refusal still has to name it.
    const std::string code = p.code();
    auto created = datastore::WriteRecord(db, datastore::ProfileFamily(), std::move(p), std::nullopt);
    if (!created && RecordFault(created.error())) {
      Refuse(refused, "profile " + code, created.error());
      continue;
    }
    if (!created) return Wrapped(created, kData);
    table[created->code()] = created->id();
  }
  return {};
}

// Writes the groups the store lacks and adds each one to `groups`, which `MigrateUsers` then uses
// to turn group codes into ids.
Status MigrateGroups(datastore::Executor& db, database::Database& outside, Known& groups,
                     std::vector<std::string>& refused) {
  auto theirs = outside.GetUserGroups({});
  if (!theirs) return FromOutside(theirs, outside, kData);
  FirstOfCode first("group", refused);
  for (rm::UserGroup& g : *theirs) {
    // Comes before the test for known codes, so that a doubled outside code is reported even on a
    // rerun, when the first of the two is already stored.
    if (!first.Take(g.code(), "code " + g.code() + " (" + g.name() + ")")) continue;
    if (groups.ids.contains(g.code())) continue;
    // The parent is looked up by code in a table that grows with each group written, so a parent
    // listed ahead of its child is found even when both are new. A code not in the table gives
    // parent id 0.
    if (g.has_parent()) g.set_parent_id(groups.id(g.parent().code()));
    g.clear_parent();
    const std::string code = g.code();
    auto created = datastore::WriteRecord(db, datastore::UserGroupFamily(), std::move(g), std::nullopt);
    if (!created && RecordFault(created.error())) {
      Refuse(refused, "group " + code, created.error());
      continue;
    }
    if (!created) return Wrapped(created, kData);
    groups.ids[created->code()] = created->id();
  }
  return {};
}

// Writes the people the store lacks. Both the code and the number have to be free: a known code is
// passed over silently as already migrated, while a number held under another code is refused and
// listed.
Status MigrateUsers(datastore::Executor& db, database::Database& outside, const Known& groups, Known& people,
                    std::vector<std::string>& refused) {
  auto theirs = outside.GetUsers({});
  if (!theirs) return FromOutside(theirs, outside, kData);
  FirstOfCode first("person", refused);
  for (rm::User& u : *theirs) {
    if (!first.Take(u.code(), "id " + std::to_string(u.id()) + " (number " + std::to_string(u.number()) + ")"))
      continue;
    if (people.ids.contains(u.code())) continue;
    // The table also holds the people written earlier in this loop, so two new outside people with
    // the same number are caught here as well.
    if (auto it = people.numbers.find(u.number()); it != people.numbers.end()) {
      refused.push_back(NumberTaken("person", u.number(), u.code(), it->second));
      config::log.Error(refused.back());
      continue;
    }
    // Only the first group is taken over. An unknown group costs the person the membership, not
    // the record.
    if (u.groups_size() > 0) {
      if (std::uint32_t group = groups.id(u.groups(0).code()); group != 0) {
        u.add_groups_id(group);
      } else {
        config::log.Warn("no group ", u.groups(0).code(), " for the person ", u.code(), ": no group");
      }
    }
    // The nested groups carry outside data; from here on the membership is expressed by the store
    // id added above.
    u.clear_groups();
    // The outside id is not ours: the store gives the person its own.
    u.clear_id();
    u.set_type(rm::NORMAL);
    // Built before the move below, while `u` still has its code and number.
    const std::string what = "person " + u.code() + " (number " + std::to_string(u.number()) + ")";
    auto created = datastore::CreateOrUpdateUser(db, std::move(u), std::nullopt);
    if (!created && RecordFault(created.error())) {
      Refuse(refused, what, created.error());
      continue;
    }
    if (!created) return Wrapped(created, kData);
    // The migration is a site job: the operator is the writer of the PIN it brings.
    if (auto noted = datastore::NotePinWriter(db, created->id(), created->comments(), datastore::kOperatorWriter);
        !noted)
      return Wrapped(noted, kData);
    // Taken from the record the store returned, since `u` has been moved away. `MigrateAccounts`
    // needs the new id under the person's code.
    people.ids[created->code()] = created->id();
    people.numbers[created->number()] = created->code();
  }
  return {};
}

// Gives each outside login an account, provided that its person and its profile were found.
// Missing ones are only warned about and do not enter the refused list, so they do not make the
// step fail.
Status MigrateAccounts(datastore::Executor& db, database::Database& outside, const Known& people,
                       const std::map<std::string, std::uint32_t>& profiles, std::uint32_t policy_id,
                       std::vector<std::string>& refused) {
  auto theirs = outside.GetUserAccounts({});
  if (!theirs) return FromOutside(theirs, outside, kData);
  for (rm::UserAccount& a : *theirs) {
    const std::uint32_t person = people.id(a.user_code());
    if (person == 0) {
      config::log.Warn("no person ", a.user_code(), " for the login ", a.username(), ": no account");
      continue;
    }
    auto profile = profiles.find(a.profile_code());
    if (profile == profiles.end()) {
      config::log.Warn("no profile ", a.profile_code(), " for the login ", a.username(), ": no account");
      continue;
    }
    // An account that exists is left as it is, so a rerun does not overwrite changes made to it in
    // the store since.
    auto existing = datastore::GetUserAccount(db, person);
    if (existing) continue;
    // Only "no rows" means that the account may be created. Any other error leaves open whether
    // one exists, so it ends the step.
    if (!existing.error().Is(ErrorKind::NoRows)) return Wrapped(existing, kData);
    // An account has the id of its person; that is also why the lookup above goes by the person's
    // id.
    a.set_id(person);
    a.set_profile_id(profile->second);
    a.set_policy_id(policy_id);
    const std::string what = "the account of person " + a.user_code();
    auto created = datastore::CreateOrUpdateUserAccount(db, std::move(a), std::nullopt);
    if (!created && RecordFault(created.error())) {
      Refuse(refused, what, created.error());
      continue;
    }
    if (!created) return Wrapped(created, kData);
  }
  return {};
}

// Follows the same rules as `MigrateUsers`: a known code is passed over, a number held under
// another code is refused, and the store assigns the id.
Status MigrateWorkcodes(datastore::Executor& db, database::Database& outside, std::vector<std::string>& refused) {
  auto theirs = outside.GetWorkcodes({});
  if (!theirs) return FromOutside(theirs, outside, kData);
  auto ours = datastore::List<Rurove::model::Workcode>(db, datastore::WorkcodeFamily(), All());
  if (!ours) return Wrapped(ours, kData);
  Known known = Index(ours->data);
  // `Index` leaves the numbers empty, and without this line a clash with a work code already
  // stored would not be noticed here.
  for (const rm::Workcode& w : ours->data) known.numbers[w.number()] = w.code();
  FirstOfCode first("work code", refused);
  for (rm::Workcode& w : *theirs) {
    if (!first.Take(w.code(), "id " + std::to_string(w.id()) + " (number " + std::to_string(w.number()) + ")"))
      continue;
    if (known.ids.contains(w.code())) continue;
    if (auto it = known.numbers.find(w.number()); it != known.numbers.end()) {
      refused.push_back(NumberTaken("work code", w.number(), w.code(), it->second));
      config::log.Error(refused.back());
      continue;
    }
    w.clear_id();
    const std::string what = "work code " + w.code() + " (number " + std::to_string(w.number()) + ")";
    auto created = datastore::WriteRecord(db, datastore::WorkcodeFamily(), std::move(w), std::nullopt);
    if (!created && RecordFault(created.error())) {
      Refuse(refused, what, created.error());
      continue;
    }
    if (!created) return Wrapped(created, kData);
    known.ids[created->code()] = created->id();
    known.numbers[created->number()] = created->code();
  }
  return {};
}

// Terminals are matched by code alone. The address only serves to tell two outside rows with the
// same code apart in the message.
Status MigrateDevices(datastore::Executor& db, database::Database& outside, std::vector<std::string>& refused) {
  auto theirs = outside.GetDevices({});
  if (!theirs) return FromOutside(theirs, outside, kData);
  auto ours = datastore::GetDevices(db, All());
  if (!ours) return Wrapped(ours, kData);
  Known known = Index(ours->data);
  FirstOfCode first("terminal", refused);
  for (rm::Device& d : *theirs) {
    if (!first.Take(d.code(), "at " + d.ip() + ":" + std::to_string(d.port()))) continue;
    if (known.ids.contains(d.code())) continue;
    // The outside zone is no device group of ours; the enrolment file reads zones itself.
    d.set_group_id(0);
    const std::string code = d.code();
    auto created = datastore::CreateOrUpdateDevice(db, std::move(d), std::nullopt);
    if (!created && RecordFault(created.error())) {
      Refuse(refused, "terminal " + code, created.error());
      continue;
    }
    if (!created) return Wrapped(created, kData);
    known.ids[created->code()] = created->id();
  }
  return {};
}

// The store check and the connection every step begins with.
Result<database::Database> Begin(datastore::Store* store, std::string_view step, const Settings& settings) {
  // Checked ahead of the connection, so that a process without an open store does not contact the
  // outside server at all.
  if (store == nullptr) return Fail(std::string(step) + ": " + std::string(datastore::kNotInstantiated));
  auto conn = Conn(settings);
  if (!conn) return Wrapped(conn, kConnection);
  return conn;
}

std::string Decimal(std::uint32_t n) { return std::to_string(n); }

// Writes `text` to `file` through a private temporary file beside it, renamed over it.
Status ReplaceFile(const std::filesystem::path& file, const std::string& text) {
  const std::string fail_text = "Failed to write devicesUsers: ";
  // The temporary file stands in the target's own directory because a rename cannot cross file
  // systems. `mkstemp` replaces the X characters in place, so `temp` holds the real name
  // afterwards.
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(fail_text + temp + ": " + std::generic_category().message(errno));
  auto failed = [&](const char* what) {
    // Saved first, since the close and the unlink may themselves change errno and hide the real
    // cause.
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(fail_text + what + " " + file.string() + ": " + std::generic_category().message(err));
  };
  // Only the owner may read the file, which carries people's credentials; the mode is in place
  // before the first byte is written.
  if (::fchmod(fd, 0600) != 0) return failed("chmod");
  // `write` may take fewer bytes than offered, so the loop goes on from `done`; an interruption by
  // a signal is simply tried again.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The content has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) {
    fd = -1;
    ::unlink(temp.c_str());
    return Fail(fail_text + "close " + file.string() + ": " + std::generic_category().message(errno));
  }
  // The rename swaps the file in one step: a reader sees either the old content or the new, never
  // a half-written one.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(fail_text + "rename " + file.string() + ": " + std::generic_category().message(err));
  }
  return {};
}

// The JSON form of the enrolment file: protobuf names, enumerations as numbers, zero values left
// out, and "<", ">" and "&" escaped wherever they stand (they can only stand inside strings).
Result<std::string> EncodeRequests(const std::vector<Rurivuruz::api::SetUsersRequest>& requests) {
  // The array is put together by hand because the protobuf printer handles one message at a time.
  // No requests give "[]". One message that cannot be printed fails the whole encoding, so no
  // shortened file is written.
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_enums_as_ints = true;
  std::string raw = "[";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::string one;
    auto status = google::protobuf::util::MessageToJsonString(requests[i], &one, options);
    if (!status.ok()) return Fail("Failed to encode devicesUsers: " + std::string(status.message()));
    if (i > 0) raw += ",";
    raw += one;
  }
  raw += "]";
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

int Finish(const Status& s) {
  if (!s) config::log.Fatal(s.error().text);
  return 0;
}

// The settings of this process, or the fatal line.
Settings Configured() {
  // Dereferencing the result below relies on `Fatal` not returning.
  auto settings = ReadSettings(config::Merged());
  if (!settings) config::log.Fatal(settings.error().text);
  return *settings;
}

}  // namespace

// Only decodes the section; whether the values can be used is checked in `ConnectParams`.
config::Result<Settings> ReadSettings(const config::Reader& reader) {
  Settings s;
  const config::Field fields[] = {
      {"host", &s.host},         {"port", &s.port},         {"database", &s.database},
      {"username", &s.username}, {"password", &s.password}, {"read_seconds", &s.read_seconds},
  };
  if (auto ok = reader.Decode("plugins.quelmo", fields); !ok)
    return config::Wrap("cannot read plugins.quelmo", ok.error());
  return s;
}

// Checks the settings one after the other and names the first that is unusable, for example
// "plugins.quelmo.read_seconds is below 1: 0". The password goes through `ReadSecret` only when
// the others have passed, and what that returns is used, not the setting itself.
Result<datastore::ConnectParams> ConnectParams(const Settings& settings) {
  if (settings.host.empty()) return Fail("plugins.quelmo.host is not set");
  if (settings.password.empty()) return Fail("plugins.quelmo.password is not set");
  auto port = config::ReadPort("plugins.quelmo.port", settings.port);
  if (!port) return Fail(port.error().text);
  if (settings.read_seconds < 1)
    return Fail("plugins.quelmo.read_seconds is below 1: " + std::to_string(settings.read_seconds));
  auto password = config::ReadSecret("plugins.quelmo.password", settings.password);
  if (!password) return Fail(password.error().text);
  datastore::ConnectParams p;
  p.driver = "mysql";
  p.host = settings.host;
  p.port = *port;
  p.user = settings.username;
  p.password = std::move(*password);
  p.database = settings.database;
  p.connect_timeout = std::chrono::seconds(10);
  // The one setting bounds both reads and writes; the time to connect is fixed separately.
  p.read_timeout = std::chrono::seconds(settings.read_seconds);
  p.write_timeout = std::chrono::seconds(settings.read_seconds);
  return p;
}

Result<database::Database> Conn(const Settings& settings) {
  auto params = ConnectParams(settings);
  if (!params) return Wrapped(params, kData);
  auto db = database::Open(*params);
  if (!db) return Wrapped(db, kData);
  return db;
}

// The order of the parts is a dependency: accounts need the policy id, the profile table and the
// people, and people need the groups. The store's own groups and people are read first, so that
// records from an earlier run are recognised.
Status MigrateData(datastore::Executor& db, database::Database& outside) {
  std::uint32_t policy_id = 0;
  if (auto s = MigratePolicy(db, policy_id); !s) return s;
  std::vector<std::string> refused;
  std::map<std::string, std::uint32_t> profiles;
  if (auto s = MigrateProfiles(db, outside, profiles, refused); !s) return s;

  auto groups = datastore::List<Rurove::model::UserGroup>(db, datastore::UserGroupFamily(), All());
  if (!groups) return Wrapped(groups, kData);
  Known group_table = Index(groups->data);
  if (auto s = MigrateGroups(db, outside, group_table, refused); !s) return s;

  auto people = datastore::GetUsers(db, All());
  if (!people) return Wrapped(people, kData);
  Known person_table = Index(people->data);
  // Lets `MigrateUsers` notice a number that someone already in the store holds.
  for (const rm::User& u : people->data) person_table.numbers[u.number()] = u.code();
  if (auto s = MigrateUsers(db, outside, group_table, person_table, refused); !s) return s;
  if (auto s = MigrateAccounts(db, outside, person_table, profiles, policy_id, refused); !s) return s;
  if (auto s = MigrateWorkcodes(db, outside, refused); !s) return s;
  if (auto s = MigrateDevices(db, outside, refused); !s) return s;
  // Reached only when no part ended early. On an earlier return this list is not reported, but its
  // entries have already been logged one by one.
  return Refusals(kData, std::move(refused), outside);
}

// Replaces outside codes by store ids, sends the identifications in parts and notes the operator
// as writer of what the service stored. `MigrateData` has to come first for new people, because an
// identification without a person in the store is left out.
Status SendIdentifications(datastore::Executor& store, database::Database& outside, Chunks chunks) {
  auto users = datastore::GetUsers(store, All());
  if (!users) return Wrapped(users, "cannot get local users");
  std::map<std::string, std::uint32_t> ids;
  for (const rm::User& u : users->data) ids[u.code()] = u.id();

  auto identifications = outside.GetIdentifications({});
  if (!identifications) return FromOutside(identifications, outside, kIdentifications);
  config::log.Debug("Total Identifications:", identifications->size());

  std::vector<rv::Identification> kept;
  for (rv::Identification& identification : *identifications) {
    // An unknown code is logged but not added to the closing list, so it does not make the step
    // fail.
    auto it = ids.find(identification.code());
    if (it == ids.end()) {
      config::log.Error("No user for:", identification.code());
      continue;
    }
    // The service files people by store id in decimal: with id 7 in the store, outside code U10 is
    // sent as "7".
    const std::string code = Decimal(it->second);
    config::log.Debug(identification.code() + "->" + code);
    identification.set_code(code);
    config::log.Debug(code);
    const rv::Credentials& c = identification.credentials();
    config::log.Debug("\t Total Fingerprints:", c.fingerprints_size());
    for (const rv::Fingerprint& f : c.fingerprints())
      config::log.Debug("\t\t" + rv::Finger_Name(f.finger()) + " " + std::to_string(f.template_().size()) + " " +
                        rv::Algorithm_Name(f.algorithm()));
    config::log.Debug("\t Total Tags:", c.tags_size());
    // A PIN is logged by its type alone; its number must not reach the log.
    for (const rv::Tag& t : c.tags())
      config::log.Debug("\t\t" + rv::TagType_Name(t.type()) + (t.type() == rv::PIN ? "" : t.number()));
    kept.push_back(std::move(identification));
  }

  // Requests that stay well under the service's 4 MiB message limit and its call deadline.
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // [begin, end)
  std::size_t begin = 0, bytes = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // A part closes before the record that would exceed a limit. With a limit of 100 bytes and
    // sizes of 60, 50 and 30, 60 + 50 is too much, so the parts are [0, 1) and [1, 3). The test `i
    // > begin` keeps a part from being empty: a record above the limit on its own goes out alone.
    const std::size_t size = kept[i].ByteSizeLong() + 8;
    if (i > begin && (bytes + size > chunks.max_bytes || i - begin >= chunks.max_count)) {
      parts.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += size;
  }
  // Adds the last open part. With nothing to send it adds the empty part [0, 0), so the service is
  // still called once.
  if (begin < kept.size() || parts.empty()) parts.emplace_back(begin, kept.size());
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const auto [from, to] = parts[n];
    auto sent = rurivuruz::SetIdentifications(std::span(kept).subspan(from, to - from));
    // A refused part ends the step. The parts before it have been sent and noted already, and a
    // rerun sends the whole list again.
    if (!sent) {
      std::string which = "part " + std::to_string(n + 1) + " of " + std::to_string(parts.size());
      // The codes are store ids by now, not outside codes. An empty part has no first or last
      // record to name.
      if (to > from) which += " (codes " + kept[from].code() + " to " + kept[to - 1].code() + ")";
      return Fail("can't set identifiations: " + which + ": " + sent.error().text());
    }
    // The job acts with the operator's full rights: what it stored survives a later rise.
    // Noted as the service answers what it stored: a password is known by its stored form.
    // A whole identification replaces what the service held: the notes follow it.
    for (const Rurivuruz::model::Identification& stored : *sent) {
      const auto person = rurivuruz::PersonID(stored.code());
      if (person) {
        if (auto kept = api::accountrights::KeepNotes(store, *person, stored); !kept)
          return Wrapped(kept, "cannot note the writer of the identifications");
      }
      if (auto noted = api::accountrights::NoteWriters(store, stored, 0, datastore::kOperatorWriter); !noted)
        return Wrapped(noted, "cannot note the writer of the identifications");
    }
  }
  // Nothing is refused here singly, so the list can only hold outside rows that could not be read.
  return Refusals(kIdentifications, {}, outside);
}

// Copies the punches the store does not have yet, telling them by terminal, person, second and
// event. `writes` may be null; the punches are then stored without announcing the write.
Status MigrateLogs(datastore::Executor& store, database::Database& outside, datastore::LogWrites* writes) {
  std::vector<std::uint32_t> ids;
  auto logs = outside.GetLogs({}, &ids);
  if (!logs) return FromOutside(logs, outside, kLogs);
  // The span of each terminal's punches: its stored keys are read once.
  std::map<std::string, std::pair<datastore::DateTime, datastore::DateTime>> spans;
  auto seconds = [](const rm::Log& l) { return datastore::DateTime(std::chrono::seconds(l.ts().seconds())); };
  for (const rm::Log& l : *logs) {
    // The first punch of a terminal sets both ends and later ones widen them: 08:00, 12:00 and
    // 07:30 give 07:30 to 12:00. The punches therefore need not arrive in order of time.
    auto [it, added] = spans.try_emplace(l.device(), seconds(l), seconds(l));
    it->second.first = std::min(it->second.first, seconds(l));
    it->second.second = std::max(it->second.second, seconds(l));
  }
  std::map<std::string, datastore::StoredKeys> stored;
  // One read per terminal covers the whole span, instead of a question to the store for each
  // punch.
  for (const auto& [device, span] : spans) {
    auto keys = datastore::GetLogKeysByDevice(store, device, span.first, span.second);
    if (!keys) return Wrapped(keys, kLogs);
    stored[device] = datastore::StoredKeys(*keys);
  }
  // Counted now, because the list is cleared before the summary is written.
  const std::size_t read = logs->size();
  std::vector<rm::Log> fresh;
  std::vector<std::uint32_t> fresh_ids;
  for (std::size_t i = 0; i < logs->size(); ++i) {
    const rm::Log& l = (*logs)[i];
    // Each terminal in the list got its keys in the loop above, so the lookup always finds an
    // entry.
    if (stored[l.device()].Take(datastore::LogKey{l.entity(), seconds(l), static_cast<std::int32_t>(l.event())}))
      continue;
    fresh.push_back(std::move((*logs)[i]));
    // Kept in step with `fresh`, which is handed over to the store below. A misfit comes back as
    // an index, and only this list still leads from it to the outside row.
    fresh_ids.push_back(i < ids.size() ? ids[i] : 0);
  }
  logs->clear();
  config::log.Info("logs read: ", read, ", new: ", fresh.size());
  // A punch the store cannot hold is named by its outside row and left out; the others go in.
  std::vector<std::string> refused;
  std::size_t stored_count = 0;
  if (!fresh.empty()) {
    std::vector<datastore::LogMisfit> misfits;
    // Stays empty when `writes` is null; otherwise it holds what `Begin` granted for the length of
    // the write.
    datastore::LogWrites::Held writing;
    if (writes != nullptr) {
      auto taken = writes->Begin();
      if (!taken) return Wrapped(taken, kLogs);
      writing = std::move(*taken);
    }
    auto written = datastore::SetLogs(store, std::move(fresh), &misfits);
    // Ended before the result is looked at, so that the hold does not outlast a failed write.
    writing.End();
    if (!written) return Wrapped(written, kLogs);
    for (const datastore::LogMisfit& m : misfits)
      Refuse(refused, "log (registro_raw_pre id=" + std::to_string(fresh_ids[m.index]) + ")", m.error);
    stored_count = written->size();
  }
  // Has to be read before `Refusals` takes the skipped rows. The summary counts as failed both the
  // punches the store refused and the rows that could not be read.
  const std::size_t unread = outside.Skipped().size();
  config::Summary("read " + config::Counted(read, "log") + ", stored " + std::to_string(stored_count) + ", " +
                  std::to_string(refused.size() + unread) + " failed");
  return Refusals(kLogs, std::move(refused), outside);
}

// Builds the enrolment file from the outside database alone: people with a tag or fingerprint are
// collected by code, then each terminal gets those of its zone. The file is written even when some
// records had to be left out; the error listing them comes afterwards.
Status WriteIDS(database::Database& outside, const std::filesystem::path& file) {
  auto users = outside.GetUsers({});
  if (!users) return FromOutside(users, outside, "cannot get local users");
  // Points into `users`, which has to stay unchanged while the map is in use; the same holds for
  // `logins` and `accounts`.
  std::map<std::string, const rm::User*> people;
  for (const rm::User& u : *users) people[u.code()] = &u;
  config::log.Info("Total Users:", people.size());

  auto accounts = outside.GetUserAccounts({});
  if (!accounts) return FromOutside(accounts, outside, "cannot get local accounts");
  std::map<std::string, const rm::UserAccount*> logins;
  for (const rm::UserAccount& a : *accounts) logins[a.user_code()] = &a;

  auto identifications = outside.GetIdentifications({});
  if (!identifications) return FromOutside(identifications, outside, kIdentifications);
  config::log.Info("Total Identifications:", identifications->size());

  // A text the file's JSON cannot carry (not UTF-8) keeps its terminal or person out of the file,
  // named among the records not written.
  std::vector<std::string> refused;
  // Returns false after noting the record, so that one bad text costs a single person or terminal
  // and not the encoding of the whole file.
  auto fits = [&refused](const google::protobuf::Message& record, const std::string& what) {
    const std::string field = datastore::NonUtf8Field(record);
    if (field.empty()) return true;
    Refuse(refused, what, Error{datastore::ErrorKind::Invalid, field + ": not valid UTF-8"});
    return false;
  };
  // The message goes to the log and the closing list, so a code that is not valid UTF-8 is quoted
  // first.
  auto shown = [](const std::string& code) { return text::ValidUtf8(code) ? code : text::Quote(code); };

  std::map<std::string, rv::User> send;
  for (const rv::Identification& identification : *identifications) {
    const rv::Credentials& c = identification.credentials();
    // Someone with only a login has nothing a terminal could check.
    if (c.tags_size() == 0 && c.fingerprints_size() == 0) continue;
    auto person = people.find(identification.code());
    if (person == people.end()) {
      config::log.Error("No user for:", identification.code());
      continue;
    }
    const rm::User& u = *person->second;
    rv::User user;
    // The terminal's user id is the person's number, and the code stays the outside one. This
    // differs from `SendIdentifications`, which files people by store id.
    user.set_id(u.number());
    user.set_code(u.code());
    user.set_name(u.name_first());
    user.set_enabled(u.enabled());
    *user.mutable_credentials() = c;
    auto login = logins.find(u.code());
    // Administrator rights on the terminal come from the login; a person without one keeps the
    // default level.
    if (login != logins.end() && login->second->admin_device() == rm::ADMINISTRATOR) {
      user.set_admin_level(rv::ADMINISTRATOR);
      config::log.Warn("Admin: " + u.code());
    }
    if (!fits(user, "person " + shown(u.code()) + " (number " + std::to_string(u.number()) + ")")) continue;
    send[u.code()] = std::move(user);
  }
  config::log.Info("Total Users TO SEND:", send.size());

  auto zones = outside.GetEntityAccessGroups({});
  if (!zones) return FromOutside(zones, outside, kData);
  std::map<std::uint32_t, std::vector<std::string>> members;
  for (const database::EntityAccessGroupData& z : *zones) members[z.Zona].push_back(z.CodigoUsuario);

  auto devices = outside.GetDevices({});
  if (!devices) return FromOutside(devices, outside, kData);
  std::vector<Rurivuruz::api::SetUsersRequest> requests;
  // A terminal gets its request even when nobody belongs to its zone; the user list is then empty.
  for (const rm::Device& d : *devices) {
    rv::Terminal terminal;
    terminal.set_code(d.code());
    terminal.set_driver(rv::ZK);
    terminal.set_ip(d.ip());
    terminal.set_port(d.port());
    if (!fits(terminal, "terminal " + shown(d.code()))) continue;
    Rurivuruz::api::SetUsersRequest& r = requests.emplace_back();
    *r.mutable_terminal() = std::move(terminal);
    int fingerprints = 0, cards = 0, pins = 0;
    // In a terminal read from outside, `group_id` is the zone number, the same key `members` was
    // filled with. A zone without people yields an empty list.
    for (const std::string& code : members[d.group_id()]) {
      auto it = send.find(code);
      // Members without tags or fingerprints, and those whose text did not fit, are not in `send`
      // and are passed over.
      if (it == send.end()) continue;
      *r.add_users() = it->second;
      fingerprints += it->second.credentials().fingerprints_size();
      for (const rv::Tag& tag : it->second.credentials().tags()) (tag.type() == rv::PIN ? pins : cards)++;
    }
    config::log.With("device", d.code())
        .With("ip", d.ip())
        .With("users", r.users_size())
        .With("fingerprints", fingerprints)
        .With("cards", cards)
        .With("pins", pins)
        .Info("");
  }
  auto text = EncodeRequests(requests);
  if (!text) return std::unexpected(text.error());
  // Encoding is finished before the file is touched, so a failure there leaves the previous file
  // in place.
  if (auto s = ReplaceFile(file, *text); !s) return s;
  return Refusals(kData, std::move(refused), outside);
}

Status Data(datastore::Store* store, const Settings& settings) {
  auto outside = Begin(store, kData, settings);
  if (!outside) return std::unexpected(outside.error());
  return MigrateData(store->db(), *outside);
}

Status Identifications(datastore::Store* store, const Settings& settings) {
  auto outside = Begin(store, kIdentifications, settings);
  if (!outside) return std::unexpected(outside.error());
  return SendIdentifications(store->db(), *outside);
}

Status Logs(datastore::Store* store, const Settings& settings) {
  auto outside = Begin(store, kLogs, settings);
  if (!outside) return std::unexpected(outside.error());
  return MigrateLogs(store->db(), *outside, &store->log_writes());
}

// Needs no store, so it connects directly and does not go through `Begin`.
Status IDS(const Settings& settings, const std::filesystem::path& dir) {
  auto outside = Conn(settings);
  if (!outside) return Wrapped(outside, kConnection);
  return WriteIDS(*outside, dir / "dravik.dat");
}

// The store pointer may be null at this point; `Begin` answers that with an error, which `Finish`
// then reports.
int DataAction() { return Finish(Data(datastore::Instance().get(), Configured())); }
int IdentificationsAction() { return Finish(Identifications(datastore::Instance().get(), Configured())); }
int LogsAction() { return Finish(Logs(datastore::Instance().get(), Configured())); }
int IDSAction() { return Finish(IDS(Configured(), std::filesystem::current_path())); }

}  // namespace quelmo::migrate
