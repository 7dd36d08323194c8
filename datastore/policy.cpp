#include "datastore/policy.h"

#include <utility>

namespace datastore {
namespace {

using Rurove::model::Policy;
using Rurove::model::PolicyAccount;
using Rurove::model::PolicyPassword;
using Rurove::model::PolicySecurity;
using Rurove::model::Profile;

// ---- Column sets ----------------------------------------------------------------------------

constexpr std::string_view kAccountColumns[] = {"id",        "name", "description", "lock_duration", "lock_threshold",
                                                "lock_reset"};
constexpr std::string_view kPasswordColumns[] = {
    "id", "name", "description", "history", "min_age", "max_age", "prompt_days_before", "min_length", "complex"};
constexpr std::string_view kSecurityColumns[] = {"id", "name", "description", "inactive_limit"};
constexpr std::string_view kPolicyColumns[] = {
    "id", "code", "name", "description", "policy_account_id", "policy_password_id", "policy_security_id"};
constexpr std::string_view kProfileColumns[] = {"id", "code", "name", "description"};

// A policy row with its three sub-policies, each under its table's name.
constexpr std::string_view kPolicyFields[] = {
    "policy.id",
    "policy.code",
    "policy.name",
    "policy.description",
    "policy.policy_account_id",
    "policy.policy_password_id",
    "policy.policy_security_id",
    "policy_account.id as 'policy_account.id'",
    "policy_account.name as 'policy_account.name'",
    "policy_account.description as 'policy_account.description'",
    "policy_account.lock_duration as 'policy_account.lock_duration'",
    "policy_account.lock_threshold as 'policy_account.lock_threshold'",
    "policy_account.lock_reset as 'policy_account.lock_reset'",
    "policy_password.id as 'policy_password.id'",
    "policy_password.name as 'policy_password.name'",
    "policy_password.description as 'policy_password.description'",
    "policy_password.history as 'policy_password.history'",
    "policy_password.min_age as 'policy_password.min_age'",
    "policy_password.max_age as 'policy_password.max_age'",
    "policy_password.prompt_days_before as 'policy_password.prompt_days_before'",
    "policy_password.min_length as 'policy_password.min_length'",
    "policy_password.complex as 'policy_password.complex'",
    "policy_security.id as 'policy_security.id'",
    "policy_security.name as 'policy_security.name'",
    "policy_security.description as 'policy_security.description'",
    "policy_security.inactive_limit as 'policy_security.inactive_limit'",
};
static_assert(std::size(kPolicyFields) == 26);

constexpr std::string_view kPolicyFrom = "FROM policy";
constexpr Join kPolicyJoinList[] = {
    {"INNER JOIN policy_account ON policy.policy_account_id = policy_account.id", "policy_account", "", false},
    {"INNER JOIN policy_password ON policy.policy_password_id = policy_password.id", "policy_password", "", false},
    {"INNER JOIN policy_security ON policy.policy_security_id = policy_security.id", "policy_security", "", false},
};
const std::string kPolicyJoins = JoinText(kPolicyJoinList);
constexpr std::string_view kPolicySearch[] = {"policy.code", "policy.name"};
constexpr std::string_view kPolicyWritten[] = {
    "code", "name", "description", "policy_account_id", "policy_password_id", "policy_security_id"};
const KnownNames::Table kPolicyTables[] = {{"policy", "", kPolicyColumns},
                                           {"policy_account", "", kAccountColumns},
                                           {"policy_password", "", kPasswordColumns},
                                           {"policy_security", "", kSecurityColumns}};

constexpr std::string_view kProfileFields[] = {"profile.id", "profile.code", "profile.name", "profile.description"};
constexpr std::string_view kProfileSearch[] = {"code", "name"};
constexpr std::string_view kProfileWritten[] = {"code", "name", "description"};
const KnownNames::Table kProfileTables[] = {{"profile", "", kProfileColumns}};

constexpr std::string_view kNameSearch[] = {"name"};

// ---- Families -------------------------------------------------------------------------------

// What the five families share: no stamps, the id left as given on update, and NULL reading
// as empty. Only the descriptions can be NULL; a sub-policy whose description is NULL reads
// the same through its policy as through its own family.
Family common(std::string_view noun, std::string_view plural) {
  Family f;
  f.scan.all_nullable = true;
  f.update_sets_message_id = false;
  f.texts = FamilyTexts::For(noun, plural);
  return f;
}

Family policy_family() {
  Family f = common("policy", "policy");
  f.fields = kPolicyFields;
  f.from = kPolicyFrom;
  f.joins = kPolicyJoins;
  f.join_list = kPolicyJoinList;
  f.search = kPolicySearch;
  f.known = KnownNames(kPolicyTables, kPolicyFields);
  f.get_sql = SelectWhere(kPolicyFields, kPolicyFrom, kPolicyJoins, "policy.id = ?");
  f.insert_sql = InsertNamed("policy", kPolicyWritten);
  f.update_sql = UpdateNamed("policy", kPolicyWritten);
  f.delete_sql = "DELETE FROM policy where id = ?";
  return f;
}

// A sub-policy: its own table alone.
Family single_table_family(std::string_view table, std::string_view from, std::span<const std::string_view> columns,
                           std::span<const std::string_view> written, std::span<const KnownNames::Table> tables,
                           std::string_view noun, std::string_view plural) {
  Family f = common(noun, plural);
  f.fields = columns;
  f.from = from;
  f.search = kNameSearch;
  f.known = KnownNames(tables, columns);
  f.get_sql = SelectWhere(columns, from, "", "id = ?");
  f.insert_sql = InsertNamed(table, written);
  f.update_sql = UpdateNamed(table, written);
  f.delete_sql = "DELETE FROM " + std::string(table) + " where id = ?";
  return f;
}

// The written columns of a sub-policy: all but the id, which comes first.
std::span<const std::string_view> without_id(std::span<const std::string_view> columns) { return columns.subspan(1); }

const KnownNames::Table kAccountTables[] = {{"policy_account", "", kAccountColumns}};
const KnownNames::Table kPasswordTables[] = {{"policy_password", "", kPasswordColumns}};
const KnownNames::Table kSecurityTables[] = {{"policy_security", "", kSecurityColumns}};

}  // namespace

const Family& PolicyFamily() {
  static const Family f = policy_family();
  return f;
}

const Family& PolicyAccountFamily() {
  static const Family f =
      single_table_family("policy_account", "FROM policy_account", kAccountColumns, without_id(kAccountColumns),
                          kAccountTables, "policy account", "policy accounts");
  return f;
}

const Family& PolicyPasswordFamily() {
  static const Family f =
      single_table_family("policy_password", "FROM policy_password", kPasswordColumns, without_id(kPasswordColumns),
                          kPasswordTables, "policy password", "policy passwords");
  return f;
}

const Family& PolicySecurityFamily() {
  static const Family f =
      single_table_family("policy_security", "FROM policy_security", kSecurityColumns, without_id(kSecurityColumns),
                          kSecurityTables, "policy security", "policy securities");
  return f;
}

const Family& ProfileFamily() {
  static const Family f = [] {
    Family p = common("profile", "profile");
    p.fields = kProfileFields;
    p.from = "FROM profile";
    p.search = kProfileSearch;
    p.known = KnownNames(kProfileTables, kProfileFields);
    p.get_sql = SelectWhere(kProfileColumns, "FROM profile", "", "id = ?");
    p.insert_sql = InsertNamed("profile", kProfileWritten);
    p.update_sql = UpdateNamed("profile", kProfileWritten);
    p.delete_sql = "DELETE FROM profile where id = ?";
    return p;
  }();
  return f;
}

}  // namespace datastore
