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

constexpr Join kPolicyJoinList[] = {
    {"INNER JOIN policy_account ON policy.policy_account_id = policy_account.id", "policy_account", "", false},
    {"INNER JOIN policy_password ON policy.policy_password_id = policy_password.id", "policy_password", "", false},
    {"INNER JOIN policy_security ON policy.policy_security_id = policy_security.id", "policy_security", "", false},
};
const std::string kPolicyJoins = JoinText(kPolicyJoinList);
constexpr std::string_view kPolicySearch[] = {"policy.code", "policy.name"};
const KnownNames::Table kPolicyTables[] = {AllColumns("policy"), AllColumns("policy_account"),
                                           AllColumns("policy_password"), AllColumns("policy_security")};

constexpr std::string_view kProfileSearch[] = {"code", "name"};

constexpr std::string_view kNameSearch[] = {"name"};

// ---- Families -------------------------------------------------------------------------------

// What the five families share: no stamps, the id left as given on update, and NULL reading
// as empty. Only the descriptions can be NULL; a sub-policy whose description is NULL reads
// the same through its policy as through its own family.
// A policy's parts, each a record of its own family.
constexpr std::string_view kPolicyNotStored[] = {"policy_account", "policy_password", "policy_security"};

Family single_table_family(const TableShape& shape, std::span<const std::string_view> search = kNameSearch) {
  Family f = TableFamily(shape);
  f.scan.all_nullable = true;
  f.update_sets_message_id = false;
  f.search = search;
  return f;
}

// A policy reads its three sub-policies with it.
Family policy_family() {
  Family f = single_table_family({Policy::descriptor(), "policy", "policy", "policy", false, {}, {}, kPolicyNotStored},
                                 kPolicySearch);
  f.fields = kPolicyFields;
  f.joins = kPolicyJoins;
  f.join_list = kPolicyJoinList;
  f.known = KnownNames(kPolicyTables, kPolicyFields);
  f.get_sql = SelectWhere(kPolicyFields, f.from, kPolicyJoins, "policy.id = ?");
  return f;
}

}  // namespace

const Family& PolicyFamily() {
  static const Family f = policy_family();
  return f;
}

const Family& PolicyAccountFamily() {
  static const Family f =
      single_table_family({PolicyAccount::descriptor(), "policy_account", "policy account", "policy accounts"});
  return f;
}

const Family& PolicyPasswordFamily() {
  static const Family f =
      single_table_family({PolicyPassword::descriptor(), "policy_password", "policy password", "policy passwords"});
  return f;
}

const Family& PolicySecurityFamily() {
  static const Family f =
      single_table_family({PolicySecurity::descriptor(), "policy_security", "policy security", "policy securities"});
  return f;
}

const Family& ProfileFamily() {
  // Its list names the table's columns qualified; the single read names them bare.
  static const Family f =
      single_table_family({Profile::descriptor(), "profile", "profile", "profile", true}, kProfileSearch);
  return f;
}

}  // namespace datastore
