#include "datastore/update/mysql/steps.h"

#include <array>

// MariaDB commits every schema statement by itself, so a step cut short (a failure, a kill) stays
// half done and the next start runs the whole step again: each statement may run any number of
// times after any prefix of its step. Tables, columns and indexes are made IF NOT EXISTS and
// dropped IF EXISTS, a copy skips the rows it has copied, and a table is dropped only after the
// statements that read it (which read an empty stand-in in a start cut after the drop). The data
// statements after a step's last schema statement commit with its version row (update.cpp). Keys
// and indexes stand inside the table statements. No table names a character set: all take the
// database's utf8mb4.

namespace datastore::update::mysql {
namespace {

constexpr std::string_view kVersionTable = R"sql(
CREATE TABLE IF NOT EXISTS version (
  id INT NOT NULL AUTO_INCREMENT,
  db INT NOT NULL,
  app INT NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB;
)sql";

constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS configuration (
  id INT NOT NULL AUTO_INCREMENT,
  type SMALLINT NOT NULL,
  mode SMALLINT NOT NULL,
  code VARCHAR(32) NOT NULL,
  data LONGBLOB NOT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX configuration__code__UNIQUE (code ASC)
) ENGINE = InnoDB;
)sql";

constexpr std::string_view kStep2 = R"sql(
CREATE TABLE IF NOT EXISTS entity (
  id INT NOT NULL AUTO_INCREMENT,
  type SMALLINT NOT NULL,
  sync SMALLINT(6) NOT NULL,
  code VARCHAR(32) NOT NULL,
  number INT(11) NOT NULL,
  thumbnail LONGBLOB NULL,
  date_start DATETIME NULL,
  date_end DATETIME NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX entity__code__UNIQUE (code ASC),
  UNIQUE INDEX entity__number__UNIQUE (number ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS identity (
  id INT NOT NULL,
  name_first VARCHAR(50) NULL,
  name_middle VARCHAR(50) NULL,
  name_last VARCHAR(50) NULL,
  id_card VARCHAR(50) NULL,
  gender SMALLINT(6) NOT NULL,
  locale VARCHAR(45) NULL,
  timezone VARCHAR(45) NULL,
  enabled TINYINT(1) NOT NULL,
  type SMALLINT(6) NOT NULL,
  comments LONGTEXT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX identity__id_card__UNIQUE (id_card ASC),
  CONSTRAINT identity__entity__FK FOREIGN KEY (id) REFERENCES entity (id)
    ON DELETE CASCADE ON UPDATE NO ACTION
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS identity_group (
  id INT NOT NULL AUTO_INCREMENT,
  pid INT(11) NULL,
  lvl INT(11) NOT NULL,
  lft INT(11) NOT NULL,
  rgt INT(11) NOT NULL,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NULL,
  description LONGTEXT NULL,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX identity_group__code__UNIQUE (code ASC),
  INDEX identity_group__lvl__INDEX (lvl ASC),
  INDEX identity_group__lft__INDEX (lft ASC),
  INDEX identity_group__rgt__INDEX (rgt ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS identity_group_map (
  identity_id INT NOT NULL,
  identity_group_id INT NOT NULL,
  PRIMARY KEY (identity_id, identity_group_id),
  INDEX identity_group_map__identity_id__INDEX (identity_id ASC),
  INDEX identity_group_map__identity_group_id__INDEX (identity_group_id ASC),
  CONSTRAINT identity_group_map__identity__FK FOREIGN KEY (identity_id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE NO ACTION,
  CONSTRAINT identity_group_map__identity_group_id__FK FOREIGN KEY (identity_group_id)
    REFERENCES identity_group (id) ON DELETE CASCADE ON UPDATE NO ACTION
) ENGINE = InnoDB;
)sql";

constexpr std::string_view kStep3 = R"sql(
CREATE TABLE IF NOT EXISTS device_group (
  id INT(11) NOT NULL AUTO_INCREMENT,
  pid INT(11) NULL,
  lvl INT(11) NOT NULL,
  lft INT(11) NOT NULL,
  rgt INT(11) NOT NULL,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NULL,
  description LONGTEXT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX device_group__code__UNIQUE (code ASC),
  INDEX device_group__lvl__INDEX (lvl ASC),
  INDEX device_group__lft__INDEX (lft ASC),
  INDEX device_group__rgt__INDEX (rgt ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS device (
  id INT(11) NOT NULL AUTO_INCREMENT,
  group_id INT(11) NULL,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NULL,
  serial_number VARCHAR(50) NULL,
  credential LONGTEXT NULL,
  description LONGTEXT NULL,
  disabled TINYINT(1) NOT NULL,
  connection SMALLINT(6) NOT NULL,
  driver SMALLINT(6) NOT NULL,
  ip VARCHAR(50) NULL,
  port INT(11) NULL,
  timezone VARCHAR(32) NOT NULL,
  in_out SMALLINT(6) NOT NULL,
  type SMALLINT(6) NOT NULL,
  last_connection DATETIME NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX device__code__UNIQUE (code ASC),
  INDEX device__group_id__INDEX (group_id ASC),
  CONSTRAINT device__device_group__FK FOREIGN KEY (group_id) REFERENCES device_group (id)
) ENGINE = InnoDB;
)sql";

constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS workcode (
  id INT NOT NULL AUTO_INCREMENT,
  code VARCHAR(32) NOT NULL,
  number INT(11) NOT NULL,
  name VARCHAR(50) NOT NULL,
  color VARCHAR(8) NULL,
  event SMALLINT(6) NOT NULL,
  type SMALLINT(6) NOT NULL,
  in_device TINYINT(1) NOT NULL,
  open_relay TINYINT(1) NOT NULL,
  description LONGTEXT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX workcode__code__UNIQUE (code ASC),
  UNIQUE INDEX workcode__number__UNIQUE (number ASC)
) ENGINE = InnoDB;
)sql";

// `event` holds every event code up to 0xF002, hence unsigned.
constexpr std::string_view kStep5 = R"sql(
CREATE TABLE IF NOT EXISTS log (
  id INT(11) NOT NULL AUTO_INCREMENT,
  entity INT(11) NULL,
  ts DATETIME NOT NULL,
  timezone VARCHAR(32) NOT NULL,
  api SMALLINT(6) NOT NULL,
  device VARCHAR(32) NULL,
  type SMALLINT(6) NOT NULL,
  event SMALLINT UNSIGNED NOT NULL,
  event_time INT(11) NULL,
  workcode INT(11) NULL,
  in_out SMALLINT(6) NOT NULL,
  checked TINYINT(1) NOT NULL,
  operator INT(11) NULL,
  message LONGTEXT NULL,
  gps_valid SMALLINT(6) NULL,
  gps_indicator SMALLINT(6) NULL,
  satellites SMALLINT(6) NULL,
  latitude DECIMAL(9,6) NULL,
  longitude DECIMAL(9,6) NULL,
  altitude DECIMAL(6,2) NULL,
  speed DECIMAL(6,2) NULL,
  course DECIMAL(5,2) NULL,
  mdcourse DECIMAL(5,2) NULL,
  details LONGTEXT NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  INDEX log__entity__INDEX (entity ASC),
  INDEX log__ts__INDEX (ts ASC),
  INDEX log__device__INDEX (device ASC),
  INDEX log__type__INDEX (type ASC),
  INDEX log__event__INDEX (event ASC),
  INDEX log__workcode__INDEX (workcode ASC)
) ENGINE = InnoDB;
)sql";

constexpr std::string_view kStep6 = R"sql(
CREATE TABLE IF NOT EXISTS identification (
  code VARCHAR(50) NOT NULL,
  template LONGBLOB NULL,
  data LONGBLOB NULL,
  thumbnail LONGBLOB NULL,
  PRIMARY KEY (code)
) ENGINE = InnoDB;
)sql";

// The three catalogues name no engine and take the server's default.
constexpr std::string_view kStep7 = R"sql(
CREATE TABLE IF NOT EXISTS identity_company_category (
  id INT NOT NULL AUTO_INCREMENT,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NOT NULL,
  description LONGTEXT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX identity_company_category__code__UNIQUE (code ASC)
);

CREATE TABLE IF NOT EXISTS identity_company_place (
  id INT NOT NULL AUTO_INCREMENT,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NOT NULL,
  description LONGTEXT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX identity_company_place__code__UNIQUE (code ASC)
);

CREATE TABLE IF NOT EXISTS identity_company_contract (
  id INT NOT NULL AUTO_INCREMENT,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NOT NULL,
  description LONGTEXT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX identity_company_contract__code__UNIQUE (code ASC)
);

CREATE TABLE IF NOT EXISTS identity_company (
  id INT NOT NULL,
  category_id INT NULL,
  place_id INT NULL,
  contract_id INT NULL,
  PRIMARY KEY (id),
  INDEX identity_company__category_id__INDEX (category_id ASC),
  INDEX identity_company__place_id__INDEX (place_id ASC),
  INDEX identity_company__contract_id__INDEX (contract_id ASC),
  CONSTRAINT identity_company__identity__FK FOREIGN KEY (id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT identity_company__identity_company_category__FK FOREIGN KEY (category_id)
    REFERENCES identity_company_category (id) ON DELETE SET NULL ON UPDATE CASCADE,
  CONSTRAINT identity_company__identity_company_place__FK FOREIGN KEY (place_id)
    REFERENCES identity_company_place (id) ON DELETE SET NULL ON UPDATE CASCADE,
  CONSTRAINT identity_company__identity_company_contract__FK FOREIGN KEY (contract_id)
    REFERENCES identity_company_contract (id) ON DELETE SET NULL ON UPDATE CASCADE
) ENGINE = InnoDB;
)sql";

constexpr std::string_view kStep8 = R"sql(
CREATE TABLE IF NOT EXISTS profile (
  id INT NOT NULL AUTO_INCREMENT,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NOT NULL,
  description LONGTEXT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX profile__code__UNIQUE (code ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS policy_account (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(50) NOT NULL,
  description LONGTEXT NULL,
  lock_duration SMALLINT(6) NOT NULL,
  lock_threshold SMALLINT(6) NOT NULL,
  lock_reset SMALLINT(6) NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS policy_password (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(50) NOT NULL,
  description LONGTEXT NULL,
  history SMALLINT(6) NOT NULL,
  min_age SMALLINT(6) NOT NULL,
  max_age SMALLINT(6) NOT NULL,
  prompt_days_before SMALLINT(6) NOT NULL,
  min_length SMALLINT(6) NOT NULL,
  complex TINYINT(1) NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS policy_security (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(50) NOT NULL,
  description LONGTEXT NULL,
  inactive_limit SMALLINT(6) NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS policy (
  id INT NOT NULL AUTO_INCREMENT,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NOT NULL,
  description LONGTEXT NULL,
  policy_account_id INT NOT NULL,
  policy_password_id INT NOT NULL,
  policy_security_id INT NOT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX policy__code__UNIQUE (code ASC),
  INDEX policy__policy_account_id__INDEX (policy_account_id ASC),
  INDEX policy__policy_password_id__INDEX (policy_password_id ASC),
  INDEX policy__policy_security_id__INDEX (policy_security_id ASC),
  CONSTRAINT policy__policy_account__FK FOREIGN KEY (policy_account_id)
    REFERENCES policy_account (id) ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT policy__policy_password__FK FOREIGN KEY (policy_password_id)
    REFERENCES policy_password (id) ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT policy__policy_security__FK FOREIGN KEY (policy_security_id)
    REFERENCES policy_security (id) ON DELETE NO ACTION ON UPDATE NO ACTION
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS identity_account (
  id INT NOT NULL AUTO_INCREMENT,
  profile_id INT NOT NULL,
  policy_id INT NOT NULL,
  admin_device SMALLINT(6) UNSIGNED NOT NULL,
  username VARCHAR(50) NULL,
  username_canonical VARCHAR(50) NULL,
  last_login DATETIME NULL,
  lock_tries VARCHAR(50) NULL,
  lock_at DATETIME NULL,
  password_requested_at DATETIME NULL,
  confirmation_token VARCHAR(191) NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX identity_account__username_canonical__UNIQUE (username_canonical ASC),
  INDEX identity_account__profile_id__INDEX (profile_id ASC),
  INDEX identity_account__policy_id__INDEX (policy_id ASC),
  CONSTRAINT identity_account__identity__FK FOREIGN KEY (id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT identity_account__profile__FK FOREIGN KEY (profile_id) REFERENCES profile (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT identity_account__policy__FK FOREIGN KEY (policy_id) REFERENCES policy (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION
) ENGINE = InnoDB;
)sql";

constexpr std::string_view kStep9 = R"sql(
CREATE TABLE IF NOT EXISTS issue (
  id INT NOT NULL AUTO_INCREMENT,
  poster_id INT NOT NULL,
  receiver_id INT NULL,
  assigned_id INT NULL,
  category SMALLINT UNSIGNED NOT NULL,
  name VARCHAR(255) NOT NULL,
  content LONGTEXT NULL,
  priority SMALLINT UNSIGNED NOT NULL,
  num_comments INT NOT NULL,
  is_closed TINYINT NOT NULL,
  is_locked TINYINT NOT NULL,
  deadline_at DATETIME NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  closed_at DATETIME NULL,
  PRIMARY KEY (id),
  INDEX issue__poster_id__INDEX (poster_id ASC),
  INDEX issue__receiver_id__INDEX (receiver_id ASC),
  INDEX issue__assigned_id__INDEX (assigned_id ASC),
  CONSTRAINT issue__poster__FK FOREIGN KEY (poster_id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT issue__receiver__FK FOREIGN KEY (receiver_id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT issue__assigned__FK FOREIGN KEY (assigned_id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS issue_comment (
  id INT NOT NULL AUTO_INCREMENT,
  issue_id INT NOT NULL,
  poster_id INT NOT NULL,
  type SMALLINT UNSIGNED NOT NULL,
  content LONGTEXT NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  INDEX issue_comment__issue_id__INDEX (issue_id ASC),
  INDEX issue_comment__poster_id__INDEX (poster_id ASC),
  CONSTRAINT issue_comment__issue__FK FOREIGN KEY (issue_id) REFERENCES issue (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION,
  CONSTRAINT issue_comment__poster__FK FOREIGN KEY (poster_id) REFERENCES identity (id)
    ON DELETE NO ACTION ON UPDATE NO ACTION
) ENGINE = InnoDB;
)sql";

constexpr std::string_view kStep10 = R"sql(
CREATE TABLE IF NOT EXISTS file (
  id INT NOT NULL AUTO_INCREMENT,
  object_type INT NOT NULL,
  object_id INT NOT NULL,
  filename VARCHAR(255) NULL,
  length INT UNSIGNED NOT NULL,
  data LONGBLOB NOT NULL,
  content_type VARCHAR(255) NOT NULL,
  sha256 VARCHAR(64) NOT NULL,
  thumbnail LONGBLOB NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  deleted_at DATETIME NULL,
  PRIMARY KEY (id),
  INDEX file__object_type__INDEX (object_type ASC),
  INDEX file__object_id__INDEX (object_id ASC)
) ENGINE = InnoDB;
)sql";

// Access levels with their assignments, and the contact fields with their labels: the store
// has always used these tables, but no earlier step created them. An assignment belongs to its
// person and its access level and goes with either. A contact field names its owner by
// (object_type, object_id), which may be any kind of record, and its label loosely (0 for none),
// so those columns carry indexes, not foreign keys. The store's ids and counts are unsigned
// 32-bit; the id columns stay INT to match the keys they meet elsewhere.
constexpr std::string_view kStep11 = R"sql(
CREATE TABLE IF NOT EXISTS access_level (
  id INT NOT NULL AUTO_INCREMENT,
  code VARCHAR(32) NOT NULL,
  name VARCHAR(50) NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX access_level__code__UNIQUE (code ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS access_level_entity (
  id INT NOT NULL AUTO_INCREMENT,
  entity_id INT NOT NULL,
  access_level_id INT NOT NULL,
  position INT UNSIGNED NOT NULL,
  date_start DATETIME NULL,
  date_end DATETIME NULL,
  PRIMARY KEY (id),
  INDEX access_level_entity__entity_id__INDEX (entity_id ASC),
  INDEX access_level_entity__access_level_id__INDEX (access_level_id ASC),
  CONSTRAINT access_level_entity__entity__FK FOREIGN KEY (entity_id) REFERENCES entity (id)
    ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT access_level_entity__access_level__FK FOREIGN KEY (access_level_id)
    REFERENCES access_level (id) ON DELETE CASCADE ON UPDATE CASCADE
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS field__label (
  id INT NOT NULL AUTO_INCREMENT,
  type SMALLINT NOT NULL,
  name VARCHAR(50) NULL,
  regex LONGTEXT NULL,
  description INT UNSIGNED NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS field__address (
  id INT NOT NULL AUTO_INCREMENT,
  object_type SMALLINT NOT NULL,
  object_id INT UNSIGNED NOT NULL,
  field_label_id INT UNSIGNED NOT NULL,
  street VARCHAR(255) NULL,
  po_box VARCHAR(50) NULL,
  neighborhood VARCHAR(255) NULL,
  city VARCHAR(255) NULL,
  state VARCHAR(255) NULL,
  zip_code VARCHAR(50) NULL,
  country VARCHAR(255) NULL,
  as_default TINYINT(1) NULL,
  PRIMARY KEY (id),
  INDEX field__address__object_type__INDEX (object_type ASC),
  INDEX field__address__object_id__INDEX (object_id ASC),
  INDEX field__address__field_label_id__INDEX (field_label_id ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS field__email (
  id INT NOT NULL AUTO_INCREMENT,
  object_type SMALLINT NOT NULL,
  object_id INT UNSIGNED NOT NULL,
  field_label_id INT UNSIGNED NOT NULL,
  email VARCHAR(255) NULL,
  email_cannonical VARCHAR(255) NULL,
  as_default TINYINT(1) NULL,
  PRIMARY KEY (id),
  INDEX field__email__object_type__INDEX (object_type ASC),
  INDEX field__email__object_id__INDEX (object_id ASC),
  INDEX field__email__field_label_id__INDEX (field_label_id ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS field__event (
  id INT NOT NULL AUTO_INCREMENT,
  object_type SMALLINT NOT NULL,
  object_id INT UNSIGNED NOT NULL,
  field_label_id INT UNSIGNED NOT NULL,
  event DATETIME NULL,
  as_default TINYINT(1) NULL,
  PRIMARY KEY (id),
  INDEX field__event__object_type__INDEX (object_type ASC),
  INDEX field__event__object_id__INDEX (object_id ASC),
  INDEX field__event__field_label_id__INDEX (field_label_id ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS field__id_card (
  id INT NOT NULL AUTO_INCREMENT,
  object_type SMALLINT NOT NULL,
  object_id INT UNSIGNED NOT NULL,
  field_label_id INT UNSIGNED NOT NULL,
  id_card VARCHAR(50) NULL,
  as_default TINYINT(1) NULL,
  PRIMARY KEY (id),
  INDEX field__id_card__object_type__INDEX (object_type ASC),
  INDEX field__id_card__object_id__INDEX (object_id ASC),
  INDEX field__id_card__field_label_id__INDEX (field_label_id ASC)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS field__phone (
  id INT NOT NULL AUTO_INCREMENT,
  object_type SMALLINT NOT NULL,
  object_id INT UNSIGNED NOT NULL,
  field_label_id INT UNSIGNED NOT NULL,
  country INT UNSIGNED NULL,
  phone VARCHAR(50) NULL,
  extension VARCHAR(50) NULL,
  as_default TINYINT(1) NULL,
  PRIMARY KEY (id),
  INDEX field__phone__object_type__INDEX (object_type ASC),
  INDEX field__phone__object_id__INDEX (object_id ASC),
  INDEX field__phone__field_label_id__INDEX (field_label_id ASC)
) ENGINE = InnoDB;
)sql";

// The policy values are unsigned 32-bit in the store; SMALLINT refused ordinary settings such
// as a lock duration of a day in seconds. MODIFY to the same type is harmless, so the step can
// run again after a failure.
constexpr std::string_view kStep12 = R"sql(
ALTER TABLE policy_account
  MODIFY lock_duration INT UNSIGNED NOT NULL,
  MODIFY lock_threshold INT UNSIGNED NOT NULL,
  MODIFY lock_reset INT UNSIGNED NOT NULL;
ALTER TABLE policy_password
  MODIFY history INT UNSIGNED NOT NULL,
  MODIFY min_age INT UNSIGNED NOT NULL,
  MODIFY max_age INT UNSIGNED NOT NULL,
  MODIFY prompt_days_before INT UNSIGNED NOT NULL,
  MODIFY min_length INT UNSIGNED NOT NULL;
ALTER TABLE policy_security
  MODIFY inactive_limit INT UNSIGNED NOT NULL;
)sql";

// Where the ERP attendance file stood after the last append, by the file's absolute path (bytes,
// as the file system names it): the transaction that stores imported logs also writes the
// file's length after their lines.
constexpr std::string_view kStep13 = R"sql(
CREATE TABLE IF NOT EXISTS erp_file (
  id INT NOT NULL AUTO_INCREMENT,
  path VARBINARY(1024) NOT NULL,
  identity VARCHAR(64) NOT NULL,
  length BIGINT NOT NULL,
  pending TINYINT(1) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE INDEX erp_file__path__UNIQUE (path ASC)
) ENGINE = InnoDB;
)sql";

// The logs whose lines went into an ERP file, by the file's mark: a log is handed to a file once.
constexpr std::string_view kStep14 = R"sql(
CREATE TABLE IF NOT EXISTS erp_file_log (
  file_id INT NOT NULL,
  log_id INT NOT NULL,
  PRIMARY KEY (file_id, log_id),
  CONSTRAINT erp_file_log__erp_file__FK FOREIGN KEY (file_id) REFERENCES erp_file (id)
    ON DELETE CASCADE ON UPDATE NO ACTION
) ENGINE = InnoDB;
)sql";

// The person lists search and sort by name: a prefix search ("Ana%") reads an index.
constexpr std::string_view kStep15 = R"sql(
CREATE INDEX IF NOT EXISTS identity__name_first__INDEX ON identity (name_first ASC);
CREATE INDEX IF NOT EXISTS identity__name_middle__INDEX ON identity (name_middle ASC);
CREATE INDEX IF NOT EXISTS identity__name_last__INDEX ON identity (name_last ASC);
)sql";

// The lists filter and sort by names, and a person's logs by date: a prefix search reads an
// index on either, and so does one person's month of logs; a group scope names the groups'
// parents. The logs' index by person leads the new one, which takes its place.
constexpr std::string_view kStep16 = R"sql(
CREATE INDEX IF NOT EXISTS log__entity__ts__INDEX ON log (entity ASC, ts ASC);
DROP INDEX IF EXISTS log__entity__INDEX ON log;
CREATE INDEX IF NOT EXISTS identity_group__name__INDEX ON identity_group (name ASC);
CREATE INDEX IF NOT EXISTS identity_group__pid__INDEX ON identity_group (pid ASC);
CREATE INDEX IF NOT EXISTS device__name__INDEX ON device (name ASC);
CREATE INDEX IF NOT EXISTS device_group__name__INDEX ON device_group (name ASC);
CREATE INDEX IF NOT EXISTS workcode__name__INDEX ON workcode (name ASC);
)sql";

// Every person list holds to the people's type, so a name index that carries it answers the
// count and the page's ids of a name prefix search alone, without reading each person's row.
constexpr std::string_view kStep17 = R"sql(
CREATE INDEX IF NOT EXISTS identity__name_first__type__INDEX ON identity (name_first ASC, type ASC);
DROP INDEX IF EXISTS identity__name_first__INDEX ON identity;
CREATE INDEX IF NOT EXISTS identity__name_middle__type__INDEX ON identity (name_middle ASC, type ASC);
DROP INDEX IF EXISTS identity__name_middle__INDEX ON identity;
CREATE INDEX IF NOT EXISTS identity__name_last__type__INDEX ON identity (name_last ASC, type ASC);
DROP INDEX IF EXISTS identity__name_last__INDEX ON identity;
)sql";

// A login's tokens are good only from the Unix second `tokens_from` on: set when the account is
// made and whenever what its login logs in with or may do changes, so that no earlier token acts
// for it. `tokens_issued` is the second of the latest token the login issued, which tells
// whether a token of that same second came before the change.
constexpr std::string_view kStep18 = R"sql(
ALTER TABLE identity_account ADD COLUMN IF NOT EXISTS tokens_from BIGINT NULL;
ALTER TABLE identity_account ADD COLUMN IF NOT EXISTS tokens_issued BIGINT NULL;
)sql";

// Who stored each credential of a person through the API (a password by its user name, a card by
// its kind and number, a fingerprint by its finger): the account of its writer. A credential
// logs in only with rights its writer holds. `identity_tokens` keeps, past the removal of a
// person's account, the second from which a login of the person may hold tokens, so that an
// account made again within the second of a token of the one before does not revive that token.
// `login_changes` counts the changes of what a login logs in with or may do: a login notes its
// token only when none came while it checked the password.
constexpr std::string_view kStep19 = R"sql(
ALTER TABLE identity_account ADD COLUMN IF NOT EXISTS login_changes INT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS identity_tokens (
  id INT NOT NULL,
  tokens_from BIGINT NOT NULL,
  PRIMARY KEY (id),
  CONSTRAINT identity_tokens__identity__FK FOREIGN KEY (id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE NO ACTION
) ENGINE = InnoDB;
CREATE TABLE IF NOT EXISTS identity_credential (
  identity_id INT NOT NULL,
  kind VARCHAR(16) NOT NULL,
  credential VARCHAR(255) NOT NULL,
  writer INT NOT NULL,
  PRIMARY KEY (identity_id, kind, credential),
  CONSTRAINT identity_credential__identity__FK FOREIGN KEY (identity_id) REFERENCES identity (id)
    ON DELETE CASCADE ON UPDATE NO ACTION
) ENGINE = InnoDB;
)sql";

// What went to the ERP is kept by the store and the file's name, so that another working folder
// or a copy of the store restored elsewhere hands no log again. `erp_cursor` is the last log a
// `sync log` run went through, from which the next one reads, and the time up to which the last
// whole run saw the persons' changes. The notes kept by absolute path move over under the path's
// last part. A start cut after the old notes were dropped copies from a stand-in, empty: the copy
// had been committed by the drop, which commits what came before it.
constexpr std::string_view kStep20 = R"sql(
CREATE TABLE IF NOT EXISTS erp_log (
  name VARBINARY(255) NOT NULL,
  log_id INT NOT NULL,
  PRIMARY KEY (name, log_id)
) ENGINE = InnoDB;
CREATE TABLE IF NOT EXISTS erp_cursor (
  name VARBINARY(255) NOT NULL,
  log_id INT NOT NULL DEFAULT 0,
  settled DATETIME NULL,
  PRIMARY KEY (name)
) ENGINE = InnoDB;
CREATE TABLE IF NOT EXISTS erp_file_log (
  file_id INT NOT NULL,
  log_id INT NOT NULL
) ENGINE = InnoDB;
INSERT IGNORE INTO erp_log (name, log_id)
  SELECT SUBSTRING_INDEX(f.path, '/', -1), l.log_id FROM erp_file_log l JOIN erp_file f ON f.id = l.file_id;
DROP TABLE IF EXISTS erp_file_log;
)sql";

// The SQLite store's index for codes in any letter case: MariaDB's unique index on the code
// already compares without case.
constexpr std::string_view kStep21 = "";

// A credential acts for its login while the login has gained no right since its writer covered
// it: `covered` keeps the rights the login had then (api::accountrights::RightsStamp); NULL for a
// note from before, judged against its writer until the login next logs in.
constexpr std::string_view kStep22 = R"sql(
ALTER TABLE identity_credential ADD COLUMN IF NOT EXISTS covered TEXT NULL;
)sql";

// The check value of the key that seals the passwords of outside databases (never the key): a
// server whose key gives another value stops at start, so that every server of one store seals
// and opens them alike.
constexpr std::string_view kStep23 = R"sql(
CREATE TABLE IF NOT EXISTS sealing_key (
  id INT NOT NULL,
  check_value VARCHAR(255) NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB;
)sql";

// What the `sync log` runs keep besides their cursor. `erp_key`: the persons marked for the ERP,
// terminals and work codes there were when the last run started, each by its number or code and
// its row, so that a record made since (also made again, or renumbered) brings back the earlier
// logs naming it. `erp_wait`: ranges of log ids passed by the cursor while a transaction still
// open was writing logs there (InnoDB gives the id at the insert, not at the commit), read again
// by every run until that transaction has ended.
constexpr std::string_view kStep24 = R"sql(
CREATE TABLE IF NOT EXISTS erp_key (
  name VARBINARY(255) NOT NULL,
  kind VARBINARY(16) NOT NULL,
  code VARBINARY(255) NOT NULL,
  row_id INT NOT NULL,
  PRIMARY KEY (name, kind, code, row_id)
) ENGINE = InnoDB;
CREATE TABLE IF NOT EXISTS erp_wait (
  name VARBINARY(255) NOT NULL,
  first_id INT NOT NULL,
  last_id INT NOT NULL,
  PRIMARY KEY (name, first_id)
) ENGINE = InnoDB;
)sql";

// A write of a person's credentials that is at the biometric service, as every server of the
// store sees it: what a login or a rise would take for a credential without a writer is left
// alone while one stands. Each has an expiry, for a process that died.
constexpr std::string_view kStep25 = R"sql(
CREATE TABLE IF NOT EXISTS identity_writing (
  identity_id INT NOT NULL,
  mark VARBINARY(64) NOT NULL,
  expires BIGINT NOT NULL,
  PRIMARY KEY (identity_id, mark)
) ENGINE = InnoDB;
)sql";

// A login's password check in progress, reserved under the account's row before the service
// checks it (datastore/accountlock.cpp), with the time past which it no longer counts.
constexpr std::string_view kStep26 = R"sql(
CREATE TABLE IF NOT EXISTS login_check (
  id BIGINT NOT NULL AUTO_INCREMENT,
  account_id INT NOT NULL,
  expires_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  INDEX login_check__account_id__INDEX (account_id ASC)
) ENGINE = InnoDB;
)sql";

// Who is removing a person's credentials at the biometric service, by position: one remover at a
// time in every process of the store, each with an expiry, for a process that died.
constexpr std::string_view kStep27 = R"sql(
CREATE TABLE IF NOT EXISTS identity_removal (
  identity_id INT NOT NULL,
  mark VARBINARY(64) NOT NULL,
  expires BIGINT NOT NULL,
  PRIMARY KEY (identity_id)
) ENGINE = InnoDB;
)sql";

// The work in progress kept in the store lives while its server does: each serving process
// holds a lease (holder, expiry on the database's clock) that it renews, and every mark, turn,
// check and write given up on names its holder instead of carrying an expiry of its own. A write
// given up on keeps what its settling needs: its writer, when it began (the service may still
// land it after its server died) and what the person held before it.
// Rows of work in progress from before carry no holder and end here; an unsettled person from
// before is settled as then, without a writer.
constexpr std::string_view kStep28 = R"sql(
CREATE TABLE IF NOT EXISTS server_lease (
  holder VARBINARY(64) NOT NULL,
  expires BIGINT NOT NULL,
  PRIMARY KEY (holder)
) ENGINE = InnoDB;
DROP TABLE IF EXISTS identity_writing;
CREATE TABLE IF NOT EXISTS identity_writing (
  identity_id INT NOT NULL,
  mark VARBINARY(64) NOT NULL,
  holder VARBINARY(64) NOT NULL,
  PRIMARY KEY (identity_id, mark)
) ENGINE = InnoDB;
DROP TABLE IF EXISTS identity_removal;
CREATE TABLE IF NOT EXISTS identity_removal (
  identity_id INT NOT NULL,
  mark VARBINARY(64) NOT NULL,
  holder VARBINARY(64) NOT NULL,
  PRIMARY KEY (identity_id)
) ENGINE = InnoDB;
ALTER TABLE login_check ADD COLUMN IF NOT EXISTS holder VARBINARY(64) NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS identity_unsettled (
  identity_id INT NOT NULL,
  mark VARBINARY(64) NOT NULL,
  holder VARBINARY(64) NOT NULL,
  writer INT NULL,
  began BIGINT NOT NULL,
  held_before MEDIUMTEXT NULL,
  PRIMARY KEY (identity_id, mark)
) ENGINE = InnoDB;
INSERT IGNORE INTO identity_unsettled (identity_id, mark, holder, writer, began, held_before)
  SELECT identity_id, 'kept', '', NULL, 0, NULL FROM identity_credential WHERE kind = 'unsettled';
DELETE FROM identity_credential WHERE kind = 'unsettled';
)sql";

// The writes of logs running on the nodes of a cluster, each under its writer's lease
// (datastore/logwriting.h), by an id that grows; and of a range the `sync log` runs read again,
// the newest such write they saw beside it, which holds the range while any write up to it runs
// (0: none).
constexpr std::string_view kStep29 = R"sql(
CREATE TABLE IF NOT EXISTS log_writing (
  id BIGINT NOT NULL AUTO_INCREMENT,
  holder VARBINARY(64) NOT NULL,
  PRIMARY KEY (id)
) ENGINE = InnoDB;
ALTER TABLE erp_wait ADD COLUMN IF NOT EXISTS mark_id BIGINT NOT NULL DEFAULT 0;
)sql";

constexpr std::array kSteps{
    Step{1, "cannot create version table", kStep1}, Step{2, "cannot create version table", kStep2},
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

}  // namespace datastore::update::mysql
