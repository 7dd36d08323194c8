#include "datastore/update/sqlite/steps.h"

#include <array>

// Plain CREATE TABLE (no IF NOT EXISTS): SQLite rolls a failed step back whole, so a step never
// meets its own tables; a table that exists anyway means the database is not what the version
// table says, and the step should fail loudly. `workcode` is the one historical exception.
// Foreign keys hold only on connections that switch them on; the store's connections do.

namespace datastore::update::sqlite {
namespace {

constexpr std::string_view kVersionTable = R"sql(
CREATE TABLE version (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  db INTEGER NOT NULL,
  app INTEGER NOT NULL,
  updated_at DATETIME NOT NULL
);
)sql";

constexpr std::string_view kStep1 = R"sql(
CREATE TABLE configuration (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  type INTEGER NOT NULL,
  mode INTEGER NOT NULL,
  code TEXT NOT NULL,
  data BLOB NOT NULL
);
CREATE UNIQUE INDEX configuration__code__UNIQUE ON configuration (code ASC);
)sql";

constexpr std::string_view kStep2 = R"sql(
CREATE TABLE entity (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  type INTEGER NOT NULL,
  sync INTEGER NOT NULL,
  code TEXT NOT NULL,
  number INTEGER NOT NULL,
  thumbnail BLOB,
  date_start DATETIME,
  date_end DATETIME,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME
);
CREATE UNIQUE INDEX entity__code__UNIQUE ON entity (code ASC);
CREATE UNIQUE INDEX entity__number__UNIQUE ON entity (number ASC);

CREATE TABLE identity (
  id INTEGER PRIMARY KEY NOT NULL,
  name_first TEXT,
  name_middle TEXT,
  name_last TEXT,
  id_card TEXT,
  gender INTEGER NOT NULL,
  locale TEXT,
  timezone TEXT,
  enabled INTEGER NOT NULL,
  type INTEGER NOT NULL,
  comments TEXT,
  CONSTRAINT identity__entity__FK FOREIGN KEY (id) REFERENCES entity (id)
    ON DELETE CASCADE ON UPDATE NO ACTION
);
CREATE UNIQUE INDEX identity__id_card__UNIQUE ON identity (id_card ASC);

CREATE TABLE identity_group (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  pid INTEGER,
  lvl INTEGER NOT NULL,
  lft INTEGER NOT NULL,
  rgt INTEGER NOT NULL,
  code TEXT NOT NULL,
  name TEXT,
  description TEXT,
  deleted_at DATETIME
);
CREATE UNIQUE INDEX identity_group__code__UNIQUE ON identity_group (code ASC);
CREATE INDEX identity_group__lvl__INDEX ON identity_group (lvl ASC);
CREATE INDEX identity_group__lft__INDEX ON identity_group (lft ASC);
CREATE INDEX identity_group__rgt__INDEX ON identity_group (rgt ASC);

CREATE TABLE identity_group_map (
  identity_id INTEGER NOT NULL,
  identity_group_id INTEGER NOT NULL,
  PRIMARY KEY (identity_id, identity_group_id),
  CONSTRAINT identity_group_map__identity__FK FOREIGN KEY (identity_id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE NO ACTION,
  CONSTRAINT identity_group_map__identity_group__FK FOREIGN KEY (identity_group_id)
    REFERENCES identity_group (id) ON DELETE CASCADE ON UPDATE NO ACTION
);
CREATE INDEX identity_group_map__identity_id__INDEX ON identity_group_map (identity_id ASC);
CREATE INDEX identity_group_map__identity_group_id__INDEX ON identity_group_map (identity_group_id ASC);
)sql";

constexpr std::string_view kStep3 = R"sql(
CREATE TABLE device_group (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  pid INTEGER,
  lvl INTEGER NOT NULL,
  lft INTEGER NOT NULL,
  rgt INTEGER NOT NULL,
  code TEXT NOT NULL,
  name TEXT,
  description TEXT
);
CREATE UNIQUE INDEX device_group__code__UNIQUE ON device_group (code ASC);
CREATE INDEX device_group__lvl__INDEX ON device_group (lvl ASC);
CREATE INDEX device_group__lft__INDEX ON device_group (lft ASC);
CREATE INDEX device_group__rgt__INDEX ON device_group (rgt ASC);

CREATE TABLE device (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  group_id INTEGER,
  code TEXT NOT NULL,
  name TEXT,
  serial_number TEXT,
  credential TEXT,
  description TEXT,
  disabled INTEGER NOT NULL,
  connection INTEGER NOT NULL,
  driver INTEGER NOT NULL,
  ip TEXT,
  port INTEGER,
  timezone TEXT NOT NULL,
  in_out INTEGER NOT NULL,
  type INTEGER NOT NULL,
  last_connection DATETIME,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME,
  CONSTRAINT device__device_group__FK FOREIGN KEY (group_id) REFERENCES device_group (id)
);
CREATE UNIQUE INDEX device__code__UNIQUE ON device (code ASC);
CREATE INDEX device__group_id__INDEX ON device (group_id ASC);
)sql";

constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS workcode (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  code TEXT NOT NULL,
  number INTEGER NOT NULL,
  name TEXT NOT NULL,
  color TEXT,
  event INTEGER NOT NULL,
  type INTEGER NOT NULL,
  in_device INTEGER NOT NULL,
  open_relay INTEGER NOT NULL,
  description TEXT
);
CREATE UNIQUE INDEX workcode__code__UNIQUE ON workcode (code ASC);
CREATE UNIQUE INDEX workcode__number__UNIQUE ON workcode (number ASC);
)sql";

constexpr std::string_view kStep5 = R"sql(
CREATE TABLE log (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  entity INTEGER,
  ts DATETIME NOT NULL,
  timezone TEXT NOT NULL,
  api INTEGER NOT NULL,
  device TEXT,
  type INTEGER NOT NULL,
  event INTEGER NOT NULL,
  event_time INTEGER,
  workcode INTEGER,
  in_out INTEGER NOT NULL,
  checked INTEGER NOT NULL,
  operator INTEGER,
  message TEXT,
  gps_valid INTEGER,
  gps_indicator INTEGER,
  satellites INTEGER,
  latitude REAL,
  longitude REAL,
  altitude REAL,
  speed REAL,
  course REAL,
  mdcourse REAL,
  details TEXT,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME
);
CREATE INDEX log__entity__INDEX ON log (entity ASC);
CREATE INDEX log__ts__INDEX ON log (ts ASC);
CREATE INDEX log__device__INDEX ON log (device ASC);
CREATE INDEX log__type__INDEX ON log (type ASC);
CREATE INDEX log__event__INDEX ON log (event ASC);
CREATE INDEX log__workcode__INDEX ON log (workcode ASC);
)sql";

constexpr std::string_view kStep6 = R"sql(
CREATE TABLE identification (
  code TEXT PRIMARY KEY,
  template BLOB,
  data BLOB,
  thumbnail BLOB
);
)sql";

constexpr std::string_view kStep7 = R"sql(
CREATE TABLE identity_company_category (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT
);
CREATE UNIQUE INDEX identity_company_category__code__UNIQUE ON identity_company_category (code ASC);

CREATE TABLE identity_company_place (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT
);
CREATE UNIQUE INDEX identity_company_place__code__UNIQUE ON identity_company_place (code ASC);

CREATE TABLE identity_company_contract (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT
);
CREATE UNIQUE INDEX identity_company_contract__code__UNIQUE ON identity_company_contract (code ASC);

CREATE TABLE identity_company (
  id INTEGER PRIMARY KEY NOT NULL,
  category_id INTEGER,
  place_id INTEGER,
  contract_id INTEGER,
  CONSTRAINT identity_company__identity__FK FOREIGN KEY (id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT identity_company__identity_company_category__FK FOREIGN KEY (category_id)
    REFERENCES identity_company_category (id) ON DELETE SET NULL ON UPDATE CASCADE,
  CONSTRAINT identity_company__identity_company_place__FK FOREIGN KEY (place_id)
    REFERENCES identity_company_place (id) ON DELETE SET NULL ON UPDATE CASCADE,
  CONSTRAINT identity_company__identity_company_contract__FK FOREIGN KEY (contract_id)
    REFERENCES identity_company_contract (id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE INDEX identity_company__category_id__INDEX ON identity_company (category_id ASC);
CREATE INDEX identity_company__place_id__INDEX ON identity_company (place_id ASC);
CREATE INDEX identity_company__contract_id__INDEX ON identity_company (contract_id ASC);
)sql";

constexpr std::string_view kStep8 = R"sql(
CREATE TABLE profile (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT
);
CREATE UNIQUE INDEX profile__code__UNIQUE ON profile (code ASC);

CREATE TABLE policy_account (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  lock_duration INTEGER NOT NULL,
  lock_threshold INTEGER NOT NULL,
  lock_reset INTEGER NOT NULL
);

CREATE TABLE policy_password (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  history INTEGER NOT NULL,
  min_age INTEGER NOT NULL,
  max_age INTEGER NOT NULL,
  prompt_days_before INTEGER NOT NULL,
  min_length INTEGER NOT NULL,
  complex INTEGER NOT NULL
);

CREATE TABLE policy_security (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  inactive_limit INTEGER NOT NULL
);

CREATE TABLE policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  policy_account_id INTEGER NOT NULL,
  policy_password_id INTEGER NOT NULL,
  policy_security_id INTEGER NOT NULL,
  CONSTRAINT policy__policy_account__FK FOREIGN KEY (policy_account_id)
    REFERENCES policy_account (id) ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT policy__policy_password__FK FOREIGN KEY (policy_password_id)
    REFERENCES policy_password (id) ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT policy__policy_security__FK FOREIGN KEY (policy_security_id)
    REFERENCES policy_security (id) ON DELETE NO ACTION ON UPDATE NO ACTION
);
CREATE UNIQUE INDEX policy__code__UNIQUE ON policy (code ASC);
CREATE INDEX policy__policy_account_id__INDEX ON policy (policy_account_id ASC);
CREATE INDEX policy__policy_password_id__INDEX ON policy (policy_password_id ASC);
CREATE INDEX policy__policy_security_id__INDEX ON policy (policy_security_id ASC);

CREATE TABLE identity_account (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  profile_id INTEGER NOT NULL,
  policy_id INTEGER NOT NULL,
  admin_device INTEGER NOT NULL,
  username TEXT,
  username_canonical TEXT,
  last_login DATETIME,
  lock_tries INTEGER NOT NULL,
  lock_at DATETIME,
  password_requested_at DATETIME,
  confirmation_token TEXT,
  CONSTRAINT identity_account__identity__FK FOREIGN KEY (id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT identity_account__profile__FK FOREIGN KEY (profile_id) REFERENCES profile (id)
    ON DELETE SET NULL ON UPDATE CASCADE,
  CONSTRAINT identity_account__policy__FK FOREIGN KEY (policy_id) REFERENCES policy (id)
    ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE UNIQUE INDEX identity_account__username_canonical__UNIQUE ON identity_account (username_canonical ASC);
CREATE INDEX identity_account__profile_id__INDEX ON identity_account (profile_id ASC);
CREATE INDEX identity_account__policy_id__INDEX ON identity_account (policy_id ASC);
)sql";

constexpr std::string_view kStep9 = R"sql(
CREATE TABLE issue (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  poster_id INTEGER NOT NULL,
  receiver_id INTEGER,
  assigned_id INTEGER,
  category INTEGER NOT NULL,
  name TEXT NOT NULL,
  content TEXT,
  priority INTEGER NOT NULL,
  num_comments INTEGER NOT NULL,
  is_closed INTEGER NOT NULL,
  is_locked INTEGER NOT NULL,
  deadline_at DATETIME,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  closed_at DATETIME,
  CONSTRAINT issue__poster__FK FOREIGN KEY (poster_id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT issue__receiver__FK FOREIGN KEY (receiver_id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT issue__assigned__FK FOREIGN KEY (assigned_id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION
);
CREATE INDEX issue__poster_id__INDEX ON issue (poster_id ASC);
CREATE INDEX issue__receiver_id__INDEX ON issue (receiver_id ASC);
CREATE INDEX issue__assigned_id__INDEX ON issue (assigned_id ASC);

CREATE TABLE issue_comment (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  issue_id INTEGER NOT NULL,
  poster_id INTEGER NOT NULL,
  type INTEGER NOT NULL,
  content TEXT,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  CONSTRAINT issue_comment__issue__FK FOREIGN KEY (issue_id) REFERENCES issue (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT issue_comment__poster__FK FOREIGN KEY (poster_id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION
);
CREATE INDEX issue_comment__issue_id__INDEX ON issue_comment (issue_id ASC);
CREATE INDEX issue_comment__poster_id__INDEX ON issue_comment (poster_id ASC);
)sql";

constexpr std::string_view kStep10 = R"sql(
CREATE TABLE file (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  object_type INTEGER NOT NULL,
  object_id INTEGER NOT NULL,
  filename TEXT,
  length INTEGER NOT NULL,
  data BLOB NOT NULL,
  content_type LONGTEXT NOT NULL,
  sha256 TEXT NOT NULL,
  thumbnail BLOB,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME
);
CREATE INDEX file__object_type__INDEX ON file (object_type ASC);
CREATE INDEX file__object_id__INDEX ON file (object_id ASC);
)sql";

// Access levels with their assignments, and the contact fields with their labels: the store
// has always used these tables, but no earlier step created them. An assignment belongs to its
// person and its access level and goes with either. A contact field names its owner by
// (object_type, object_id), which may be any kind of record, and its label loosely (0 for none),
// so those columns carry indexes, not foreign keys.
constexpr std::string_view kStep11 = R"sql(
CREATE TABLE access_level (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  code TEXT NOT NULL,
  name TEXT
);
CREATE UNIQUE INDEX access_level__code__UNIQUE ON access_level (code ASC);

CREATE TABLE access_level_entity (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  entity_id INTEGER NOT NULL,
  access_level_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  date_start DATETIME,
  date_end DATETIME,
  CONSTRAINT access_level_entity__entity__FK FOREIGN KEY (entity_id) REFERENCES entity (id)
    ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT access_level_entity__access_level__FK FOREIGN KEY (access_level_id)
    REFERENCES access_level (id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX access_level_entity__entity_id__INDEX ON access_level_entity (entity_id ASC);
CREATE INDEX access_level_entity__access_level_id__INDEX ON access_level_entity (access_level_id ASC);

CREATE TABLE field__label (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  type INTEGER NOT NULL,
  name TEXT,
  regex TEXT,
  description INTEGER
);

CREATE TABLE field__address (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  object_type INTEGER NOT NULL,
  object_id INTEGER NOT NULL,
  field_label_id INTEGER NOT NULL,
  street TEXT,
  po_box TEXT,
  neighborhood TEXT,
  city TEXT,
  state TEXT,
  zip_code TEXT,
  country TEXT,
  as_default INTEGER
);
CREATE INDEX field__address__object_type__INDEX ON field__address (object_type ASC);
CREATE INDEX field__address__object_id__INDEX ON field__address (object_id ASC);
CREATE INDEX field__address__field_label_id__INDEX ON field__address (field_label_id ASC);

CREATE TABLE field__email (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  object_type INTEGER NOT NULL,
  object_id INTEGER NOT NULL,
  field_label_id INTEGER NOT NULL,
  email TEXT,
  email_cannonical TEXT,
  as_default INTEGER
);
CREATE INDEX field__email__object_type__INDEX ON field__email (object_type ASC);
CREATE INDEX field__email__object_id__INDEX ON field__email (object_id ASC);
CREATE INDEX field__email__field_label_id__INDEX ON field__email (field_label_id ASC);

CREATE TABLE field__event (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  object_type INTEGER NOT NULL,
  object_id INTEGER NOT NULL,
  field_label_id INTEGER NOT NULL,
  event DATETIME,
  as_default INTEGER
);
CREATE INDEX field__event__object_type__INDEX ON field__event (object_type ASC);
CREATE INDEX field__event__object_id__INDEX ON field__event (object_id ASC);
CREATE INDEX field__event__field_label_id__INDEX ON field__event (field_label_id ASC);

CREATE TABLE field__id_card (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  object_type INTEGER NOT NULL,
  object_id INTEGER NOT NULL,
  field_label_id INTEGER NOT NULL,
  id_card TEXT,
  as_default INTEGER
);
CREATE INDEX field__id_card__object_type__INDEX ON field__id_card (object_type ASC);
CREATE INDEX field__id_card__object_id__INDEX ON field__id_card (object_id ASC);
CREATE INDEX field__id_card__field_label_id__INDEX ON field__id_card (field_label_id ASC);

CREATE TABLE field__phone (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  object_type INTEGER NOT NULL,
  object_id INTEGER NOT NULL,
  field_label_id INTEGER NOT NULL,
  country INTEGER,
  phone TEXT,
  extension TEXT,
  as_default INTEGER
);
CREATE INDEX field__phone__object_type__INDEX ON field__phone (object_type ASC);
CREATE INDEX field__phone__object_id__INDEX ON field__phone (object_id ASC);
CREATE INDEX field__phone__field_label_id__INDEX ON field__phone (field_label_id ASC);
)sql";

// Step 12 widens the policy durations in MySQL; SQLite's INTEGER already holds any value, so
// the step only records itself and both dialects keep the same last step.
constexpr std::string_view kStep12 = "";

// Where the ERP attendance file stood after the last append, by the file's absolute path: the
// transaction that stores imported logs also writes the file's length after their lines.
constexpr std::string_view kStep13 = R"sql(
CREATE TABLE erp_file (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  path TEXT NOT NULL,
  identity TEXT NOT NULL,
  length INTEGER NOT NULL,
  pending INTEGER NOT NULL
);
CREATE UNIQUE INDEX erp_file__path__UNIQUE ON erp_file (path ASC);
)sql";

// The logs whose lines went into an ERP file, by the file's mark: a log is handed to a file once.
constexpr std::string_view kStep14 = R"sql(
CREATE TABLE erp_file_log (
  file_id INTEGER NOT NULL,
  log_id INTEGER NOT NULL,
  PRIMARY KEY (file_id, log_id),
  CONSTRAINT erp_file_log__erp_file__FK FOREIGN KEY (file_id) REFERENCES erp_file (id)
    ON DELETE CASCADE ON UPDATE NO ACTION
);
)sql";

// The person lists search and sort by name: a prefix search ("Ana%") reads an index. LIKE
// compares without regard to case, so the index does too.
constexpr std::string_view kStep15 = R"sql(
CREATE INDEX identity__name_first__INDEX ON identity (name_first COLLATE NOCASE ASC);
CREATE INDEX identity__name_middle__INDEX ON identity (name_middle COLLATE NOCASE ASC);
CREATE INDEX identity__name_last__INDEX ON identity (name_last COLLATE NOCASE ASC);
)sql";

// The lists filter and sort by names, and a person's logs by date: a prefix search reads an
// index on either, and so does one person's month of logs; a group scope names the groups'
// parents. The logs' index by person leads the new one, which takes its place.
constexpr std::string_view kStep16 = R"sql(
CREATE INDEX log__entity__ts__INDEX ON log (entity ASC, ts ASC);
DROP INDEX log__entity__INDEX;
CREATE INDEX identity_group__name__INDEX ON identity_group (name COLLATE NOCASE ASC);
CREATE INDEX identity_group__pid__INDEX ON identity_group (pid ASC);
CREATE INDEX device__name__INDEX ON device (name COLLATE NOCASE ASC);
CREATE INDEX device_group__name__INDEX ON device_group (name COLLATE NOCASE ASC);
CREATE INDEX workcode__name__INDEX ON workcode (name COLLATE NOCASE ASC);
)sql";

// Every person list holds to the people's type, so a name index that carries it answers the
// count and the page's ids of a name prefix search alone, without reading each person's row.
constexpr std::string_view kStep17 = R"sql(
CREATE INDEX identity__name_first__type__INDEX ON identity (name_first COLLATE NOCASE ASC, type ASC);
DROP INDEX identity__name_first__INDEX;
CREATE INDEX identity__name_middle__type__INDEX ON identity (name_middle COLLATE NOCASE ASC, type ASC);
DROP INDEX identity__name_middle__INDEX;
CREATE INDEX identity__name_last__type__INDEX ON identity (name_last COLLATE NOCASE ASC, type ASC);
DROP INDEX identity__name_last__INDEX;
)sql";

// A login's tokens are good only from the Unix second `tokens_from` on: set when the account is
// made and whenever what its login logs in with or may do changes, so that no earlier token acts
// for it. `tokens_issued` is the second of the latest token the login issued, which tells
// whether a token of that same second came before the change.
constexpr std::string_view kStep18 = R"sql(
ALTER TABLE identity_account ADD COLUMN tokens_from INTEGER NULL;
ALTER TABLE identity_account ADD COLUMN tokens_issued INTEGER NULL;
)sql";

// Who stored each credential of a person through the API (a password by its user name, a card by
// its kind and number, a fingerprint by its finger): the account of its writer. A credential
// logs in only with rights its writer holds. `identity_tokens` keeps, past the removal of a
// person's account, the second from which a login of the person may hold tokens, so that an
// account made again within the second of a token of the one before does not revive that token.
// `login_changes` counts the changes of what a login logs in with or may do: a login notes its
// token only when none came while it checked the password.
constexpr std::string_view kStep19 = R"sql(
ALTER TABLE identity_account ADD COLUMN login_changes INTEGER NOT NULL DEFAULT 0;
CREATE TABLE identity_tokens (
  id INTEGER PRIMARY KEY NOT NULL,
  tokens_from INTEGER NOT NULL,
  CONSTRAINT identity_tokens__identity__FK FOREIGN KEY (id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE NO ACTION
);
CREATE TABLE identity_credential (
  identity_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  credential TEXT NOT NULL,
  writer INTEGER NOT NULL,
  PRIMARY KEY (identity_id, kind, credential),
  CONSTRAINT identity_credential__identity__FK FOREIGN KEY (identity_id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE NO ACTION
);
)sql";

// What went to the ERP is kept by the store and the file's name, so that another working folder
// or a copy of the store restored elsewhere hands no log again. `erp_cursor` is the last log a
// `sync log` run went through, from which the next one reads, and the time up to which the last
// whole run saw the persons' changes. The notes kept by absolute path move over under the path's
// last part.
constexpr std::string_view kStep20 = R"sql(
CREATE TABLE erp_log (
  name TEXT NOT NULL,
  log_id INTEGER NOT NULL,
  PRIMARY KEY (name, log_id)
);
CREATE TABLE erp_cursor (
  name TEXT PRIMARY KEY NOT NULL,
  log_id INTEGER NOT NULL DEFAULT 0,
  settled DATETIME NULL
);
INSERT OR IGNORE INTO erp_log (name, log_id)
  SELECT replace(f.path, rtrim(f.path, replace(f.path, '/', '')), ''), l.log_id
  FROM erp_file_log l JOIN erp_file f ON f.id = l.file_id;
DROP TABLE erp_file_log;
)sql";

// Codes are one code in any letter case (datastore/user.cpp): the check of a new code reads this
// index instead of every person.
constexpr std::string_view kStep21 = R"sql(
CREATE INDEX entity__code_nocase__INDEX ON entity (code COLLATE NOCASE);
)sql";

// A credential acts for its login while the login has gained no right since its writer covered
// it: `covered` keeps the rights the login had then (api::accountrights::RightsStamp); NULL for a
// note from before, judged against its writer until the login next logs in.
constexpr std::string_view kStep22 = R"sql(
ALTER TABLE identity_credential ADD COLUMN covered TEXT NULL;
)sql";

// The check value of the key that seals the passwords of outside databases (never the key).
constexpr std::string_view kStep23 = R"sql(
CREATE TABLE sealing_key (
  id INTEGER PRIMARY KEY NOT NULL,
  check_value TEXT NOT NULL
);
)sql";

// What the `sync log` runs keep besides their cursor. `erp_key`: the persons marked for the ERP,
// terminals and work codes there were when the last run started, each by its number or code and
// its row, so that a record made since (also made again, or renumbered) brings back the earlier
// logs naming it. `erp_wait`: ranges of log ids passed by the cursor while a transaction still
// open was writing logs there, read again by every run until that transaction has ended.
constexpr std::string_view kStep24 = R"sql(
CREATE TABLE erp_key (
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  code TEXT NOT NULL,
  row_id INTEGER NOT NULL,
  PRIMARY KEY (name, kind, code, row_id)
);
CREATE TABLE erp_wait (
  name TEXT NOT NULL,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  PRIMARY KEY (name, first_id)
);
)sql";

// A write of a person's credentials that is at the biometric service, as every server of the
// store sees it: what a login or a rise would take for a credential without a writer is left
// alone while one stands. Each has an expiry, for a process that died.
constexpr std::string_view kStep25 = R"sql(
CREATE TABLE identity_writing (
  identity_id INTEGER NOT NULL,
  mark TEXT NOT NULL,
  expires INTEGER NOT NULL,
  PRIMARY KEY (identity_id, mark)
);
)sql";

// A login's password check in progress, reserved under the account's row before the service
// checks it (datastore/accountlock.cpp), with the time past which it no longer counts.
constexpr std::string_view kStep26 = R"sql(
CREATE TABLE login_check (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  account_id INTEGER NOT NULL,
  expires_at DATETIME NOT NULL
);
CREATE INDEX login_check__account_id__INDEX ON login_check (account_id ASC);
)sql";

// Who is removing a person's credentials at the biometric service, by position: one remover at a
// time in every process of the store, each with an expiry, for a process that died.
constexpr std::string_view kStep27 = R"sql(
CREATE TABLE identity_removal (
  identity_id INTEGER PRIMARY KEY NOT NULL,
  mark TEXT NOT NULL,
  expires INTEGER NOT NULL
);
)sql";

// The work in progress kept in the store lives while its server does: each serving process
// holds a lease (holder, expiry on the database's clock) that it renews, and every mark, turn,
// check and write given up on names its holder instead of carrying an expiry of its own. A write
// given up on keeps what its settling needs: its writer, when it began (the service may still
// land it after its server died) and what the person held before it.
// Rows of work in progress from before carry no holder and end here; an unsettled person from
// before is settled as then, without a writer.
constexpr std::string_view kStep28 = R"sql(
CREATE TABLE server_lease (
  holder TEXT PRIMARY KEY NOT NULL,
  expires INTEGER NOT NULL
);
DROP TABLE identity_writing;
CREATE TABLE identity_writing (
  identity_id INTEGER NOT NULL,
  mark TEXT NOT NULL,
  holder TEXT NOT NULL,
  PRIMARY KEY (identity_id, mark)
);
DROP TABLE identity_removal;
CREATE TABLE identity_removal (
  identity_id INTEGER PRIMARY KEY NOT NULL,
  mark TEXT NOT NULL,
  holder TEXT NOT NULL
);
ALTER TABLE login_check ADD COLUMN holder TEXT NOT NULL DEFAULT '';
CREATE TABLE identity_unsettled (
  identity_id INTEGER NOT NULL,
  mark TEXT NOT NULL,
  holder TEXT NOT NULL,
  writer INTEGER NULL,
  began INTEGER NOT NULL,
  held_before TEXT NULL,
  PRIMARY KEY (identity_id, mark)
);
INSERT INTO identity_unsettled (identity_id, mark, holder, writer, began, held_before)
  SELECT identity_id, 'kept', '', NULL, 0, NULL FROM identity_credential WHERE kind = 'unsettled';
DELETE FROM identity_credential WHERE kind = 'unsettled';
)sql";

// The writes of logs running on the nodes of a cluster, each under its writer's lease
// (datastore/logwriting.h), by an id that grows; and of a range the `sync log` runs read again,
// the newest such write they saw beside it, which holds the range while any write up to it runs
// (0: none).
constexpr std::string_view kStep29 = R"sql(
CREATE TABLE log_writing (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  holder TEXT NOT NULL
);
ALTER TABLE erp_wait ADD COLUMN mark_id INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::array kSteps{
    Step{1, "cannot create version table", kStep1}, Step{2, "cannot create version update", kStep2},
    Step{3, "cannot create version table", kStep3}, Step{4, "cannot create version table", kStep4},
    Step{5, "cannot create version table", kStep5}, Step{6, "cannot create table", kStep6},
    Step{7, "cannot create version table", kStep7}, Step{8, "cannot create version table", kStep8},
    Step{9, "cannot create version table", kStep9}, Step{10, "cannot create version table", kStep10},
    Step{11, "cannot create table", kStep11},       Step{12, "cannot alter table", kStep12},
    Step{13, "cannot create table", kStep13},       Step{14, "cannot create table", kStep14},
    Step{15, "cannot create index", kStep15},       Step{16, "cannot create index", kStep16},
    Step{17, "cannot create index", kStep17},       Step{18, "cannot alter table", kStep18},
    Step{19, "cannot create table", kStep19},       Step{20, "cannot create table", kStep20},
    Step{21, "cannot create index", kStep21},       Step{22, "cannot alter table", kStep22},
    Step{23, "cannot create table", kStep23},       Step{24, "cannot create table", kStep24},
    Step{25, "cannot create table", kStep25},       Step{26, "cannot create table", kStep26},
    Step{27, "cannot create table", kStep27},       Step{28, "cannot create table", kStep28},
    Step{29, "cannot create table", kStep29},
};

}  // namespace

std::string_view VersionTable() { return kVersionTable; }

std::span<const Step> Steps() { return kSteps; }

}  // namespace datastore::update::sqlite
