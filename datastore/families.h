// Every record family of the store, in one table: the store builds each of them when it opens, so
// that a family that cannot be built (a field without its column in a dialect's steps, say) stops
// the start rather than a later call; and what must hold for every family is tested by walking it.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <tuple>

#include "datastore/accesslevel.h"
#include "datastore/columns.h"
#include "datastore/company.h"
#include "datastore/configuration.h"
#include "datastore/device.h"
#include "datastore/entity.h"
#include "datastore/error.h"
#include "datastore/executor.h"
#include "datastore/family.h"
#include "datastore/field.h"
#include "datastore/file.h"
#include "datastore/issue.h"
#include "datastore/log.h"
#include "datastore/policy.h"
#include "datastore/user.h"
#include "datastore/useraccount.h"
#include "datastore/usergroup.h"
#include "datastore/userphoto.h"
#include "datastore/workcode.h"

namespace datastore {

struct RegisteredFamily {
  std::string_view name;                     // "Workcode"
  const Family& (*family)(Dialect dialect);  // the family as that dialect's store reads it
};

// A family that every dialect reads alike, as a row takes it.
template <const Family& (*F)()>
const Family& AnyDialect(Dialect) {
  return F();
}

// One row of the table with its record's type, for a walker that reads the records as messages of
// that type.
template <class M>
struct FamilyOf {
  using Record = M;
  RegisteredFamily row;
};

// The table. A family of its own accessor beside its record's functions is added here.
inline constexpr std::tuple kRegisteredFamilies = {
    FamilyOf<Rurove::model::AccessLevel>{{"AccessLevel", AnyDialect<AccessLevelFamily>}},
    FamilyOf<Rurove::model::EntityAccessLevel>{{"EntityAccessLevel", AnyDialect<EntityAccessLevelFamily>}},
    FamilyOf<Rurove::model::UserCompany>{{"UserCompany", AnyDialect<UserCompanyFamily>}},
    FamilyOf<Rurove::model::UserCompanyCategory>{{"UserCompanyCategory", AnyDialect<UserCompanyCategoryFamily>}},
    FamilyOf<Rurove::model::UserCompanyContract>{{"UserCompanyContract", AnyDialect<UserCompanyContractFamily>}},
    FamilyOf<Rurove::model::UserCompanyPlace>{{"UserCompanyPlace", AnyDialect<UserCompanyPlaceFamily>}},
    FamilyOf<Rurove::model::Configuration>{{"Configuration", AnyDialect<ConfigurationFamily>}},
    FamilyOf<Rurove::model::DeviceGroup>{{"DeviceGroup", AnyDialect<DeviceGroupFamily>}},
    FamilyOf<Rurove::model::Device>{{"Device", DeviceFamily}},
    FamilyOf<Rurove::model::Entity>{{"Entity", AnyDialect<EntityFamily>}},
    FamilyOf<Rurove::model::FieldLabel>{{"FieldLabel", AnyDialect<FieldLabelFamily>}},
    FamilyOf<Rurove::model::FieldAddress>{{"FieldAddress", AnyDialect<FieldAddressFamily>}},
    FamilyOf<Rurove::model::FieldEmail>{{"FieldEmail", AnyDialect<FieldEmailFamily>}},
    FamilyOf<Rurove::model::FieldEvent>{{"FieldEvent", AnyDialect<FieldEventFamily>}},
    FamilyOf<Rurove::model::FieldIDCard>{{"FieldIDCard", AnyDialect<FieldIDCardFamily>}},
    FamilyOf<Rurove::model::FieldPhone>{{"FieldPhone", AnyDialect<FieldPhoneFamily>}},
    FamilyOf<Rurove::model::File>{{"File", AnyDialect<FileFamily>}},
    FamilyOf<Rurove::model::Issue>{{"Issue", AnyDialect<IssueFamily>}},
    FamilyOf<Rurove::model::IssueComment>{{"IssueComment", AnyDialect<IssueCommentFamily>}},
    FamilyOf<Rurove::model::Log>{{"Log", AnyDialect<LogFamily>}},
    FamilyOf<Rurove::model::Policy>{{"Policy", AnyDialect<PolicyFamily>}},
    FamilyOf<Rurove::model::PolicyAccount>{{"PolicyAccount", AnyDialect<PolicyAccountFamily>}},
    FamilyOf<Rurove::model::PolicyPassword>{{"PolicyPassword", AnyDialect<PolicyPasswordFamily>}},
    FamilyOf<Rurove::model::PolicySecurity>{{"PolicySecurity", AnyDialect<PolicySecurityFamily>}},
    FamilyOf<Rurove::model::Profile>{{"Profile", AnyDialect<ProfileFamily>}},
    FamilyOf<Rurove::model::User>{{"User", UserFamily}},
    FamilyOf<Rurove::model::UserAccount>{{"UserAccount", AnyDialect<UserAccountFamily>}},
    FamilyOf<Rurove::model::UserGroup>{{"UserGroup", AnyDialect<UserGroupFamily>}},
    FamilyOf<Rurove::model::User>{{"UserPhoto", AnyDialect<UserPhotoFamily>}},
    FamilyOf<Rurove::model::Workcode>{{"Workcode", AnyDialect<WorkcodeFamily>}}};

// visit(row) for each row of the table (a FamilyOf), in order.
template <class Visit>
void EachFamily(Visit&& visit) {
  std::apply([&](const auto&... row) { (visit(row), ...); }, kRegisteredFamilies);
}

// Whether the table holds the family of accessor F: a service's row whose family is not one of
// the table's fails at its registration (api::record::FamilyOps), rather than escape the check at
// opening and the per-family tests. (Not at compile time: with the sanitizers gcc does not take
// the comparison of two functions' addresses for a constant.)
template <const Family& (*F)()>
bool Registered() {
  return std::apply([](const auto&... row) { return ((row.row.family == &AnyDialect<F>) || ...); },
                    kRegisteredFamilies);
}

// The table's rows.
std::span<const RegisteredFamily> Families();

// The 32-bit integer fields of the table's records that their families' writes bound more narrowly
// than the fields' types do (a signed column holding an unsigned field, a SMALLINT), each once: a
// record that two families write takes what both do. The API description states these bounds.
std::vector<FieldRange> StoredRanges();

// Builds every family of `families` for both dialects; the first that fails to build is the error,
// its reason inside the text.
[[nodiscard]] Status BuildFamilies(std::span<const RegisteredFamily> families = Families());

}  // namespace datastore
