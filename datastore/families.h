// Every record family of the store, in one table: the store builds each of them when it opens, so
// that a family that cannot be built (a field without its column in a dialect's steps, say) stops
// the start rather than a later call; and what must hold for every family is tested by walking it.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <tuple>

#include "datastore/accesslevel.h"
#include "datastore/company.h"
#include "datastore/configuration.h"
#include "datastore/db.h"
#include "datastore/device.h"
#include "datastore/entity.h"
#include "datastore/error.h"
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
  std::string_view name;                          // "Workcode"
  const google::protobuf::Descriptor* (*type)();  // its record's message type
  const Family& (*family)(Dialect dialect);       // the family as that dialect's store reads it
};

// One row of the table with its record's type, for a walker that reads the records as messages of
// that type.
template <class M>
struct FamilyOf {
  using Record = M;
  RegisteredFamily row;
};

// The table. A family of its own accessor beside its record's functions is added here.
inline constexpr std::tuple kRegisteredFamilies = {
    FamilyOf<Rurove::model::AccessLevel>{{"AccessLevel", &Rurove::model::AccessLevel::descriptor,
                                          [](Dialect) -> const Family& { return AccessLevelFamily(); }}},
    FamilyOf<Rurove::model::EntityAccessLevel>{{"EntityAccessLevel", &Rurove::model::EntityAccessLevel::descriptor,
                                                [](Dialect) -> const Family& { return EntityAccessLevelFamily(); }}},
    FamilyOf<Rurove::model::UserCompany>{{"UserCompany", &Rurove::model::UserCompany::descriptor,
                                          [](Dialect) -> const Family& { return UserCompanyFamily(); }}},
    FamilyOf<Rurove::model::UserCompanyCategory>{
        {"UserCompanyCategory", &Rurove::model::UserCompanyCategory::descriptor,
         [](Dialect) -> const Family& { return UserCompanyCategoryFamily(); }}},
    FamilyOf<Rurove::model::UserCompanyContract>{
        {"UserCompanyContract", &Rurove::model::UserCompanyContract::descriptor,
         [](Dialect) -> const Family& { return UserCompanyContractFamily(); }}},
    FamilyOf<Rurove::model::UserCompanyPlace>{{"UserCompanyPlace", &Rurove::model::UserCompanyPlace::descriptor,
                                               [](Dialect) -> const Family& { return UserCompanyPlaceFamily(); }}},
    FamilyOf<Rurove::model::Configuration>{{"Configuration", &Rurove::model::Configuration::descriptor,
                                            [](Dialect) -> const Family& { return ConfigurationFamily(); }}},
    FamilyOf<Rurove::model::DeviceGroup>{{"DeviceGroup", &Rurove::model::DeviceGroup::descriptor,
                                          [](Dialect) -> const Family& { return DeviceGroupFamily(); }}},
    FamilyOf<Rurove::model::Device>{
        {"Device", &Rurove::model::Device::descriptor, [](Dialect d) -> const Family& { return DeviceFamily(d); }}},
    FamilyOf<Rurove::model::Entity>{
        {"Entity", &Rurove::model::Entity::descriptor, [](Dialect) -> const Family& { return EntityFamily(); }}},
    FamilyOf<Rurove::model::FieldLabel>{{"FieldLabel", &Rurove::model::FieldLabel::descriptor,
                                         [](Dialect) -> const Family& { return FieldLabelFamily(); }}},
    FamilyOf<Rurove::model::FieldAddress>{{"FieldAddress", &Rurove::model::FieldAddress::descriptor,
                                           [](Dialect) -> const Family& { return FieldAddressFamily(); }}},
    FamilyOf<Rurove::model::FieldEmail>{{"FieldEmail", &Rurove::model::FieldEmail::descriptor,
                                         [](Dialect) -> const Family& { return FieldEmailFamily(); }}},
    FamilyOf<Rurove::model::FieldEvent>{{"FieldEvent", &Rurove::model::FieldEvent::descriptor,
                                         [](Dialect) -> const Family& { return FieldEventFamily(); }}},
    FamilyOf<Rurove::model::FieldIDCard>{{"FieldIDCard", &Rurove::model::FieldIDCard::descriptor,
                                          [](Dialect) -> const Family& { return FieldIDCardFamily(); }}},
    FamilyOf<Rurove::model::FieldPhone>{{"FieldPhone", &Rurove::model::FieldPhone::descriptor,
                                         [](Dialect) -> const Family& { return FieldPhoneFamily(); }}},
    FamilyOf<Rurove::model::File>{
        {"File", &Rurove::model::File::descriptor, [](Dialect) -> const Family& { return FileFamily(); }}},
    FamilyOf<Rurove::model::Issue>{
        {"Issue", &Rurove::model::Issue::descriptor, [](Dialect) -> const Family& { return IssueFamily(); }}},
    FamilyOf<Rurove::model::IssueComment>{{"IssueComment", &Rurove::model::IssueComment::descriptor,
                                           [](Dialect) -> const Family& { return IssueCommentFamily(); }}},
    FamilyOf<Rurove::model::Log>{
        {"Log", &Rurove::model::Log::descriptor, [](Dialect) -> const Family& { return LogFamily(); }}},
    FamilyOf<Rurove::model::Policy>{
        {"Policy", &Rurove::model::Policy::descriptor, [](Dialect) -> const Family& { return PolicyFamily(); }}},
    FamilyOf<Rurove::model::PolicyAccount>{{"PolicyAccount", &Rurove::model::PolicyAccount::descriptor,
                                            [](Dialect) -> const Family& { return PolicyAccountFamily(); }}},
    FamilyOf<Rurove::model::PolicyPassword>{{"PolicyPassword", &Rurove::model::PolicyPassword::descriptor,
                                             [](Dialect) -> const Family& { return PolicyPasswordFamily(); }}},
    FamilyOf<Rurove::model::PolicySecurity>{{"PolicySecurity", &Rurove::model::PolicySecurity::descriptor,
                                             [](Dialect) -> const Family& { return PolicySecurityFamily(); }}},
    FamilyOf<Rurove::model::Profile>{
        {"Profile", &Rurove::model::Profile::descriptor, [](Dialect) -> const Family& { return ProfileFamily(); }}},
    FamilyOf<Rurove::model::User>{
        {"User", &Rurove::model::User::descriptor, [](Dialect d) -> const Family& { return UserFamily(d); }}},
    FamilyOf<Rurove::model::UserAccount>{{"UserAccount", &Rurove::model::UserAccount::descriptor,
                                          [](Dialect) -> const Family& { return UserAccountFamily(); }}},
    FamilyOf<Rurove::model::UserGroup>{{"UserGroup", &Rurove::model::UserGroup::descriptor,
                                        [](Dialect) -> const Family& { return UserGroupFamily(); }}},
    FamilyOf<Rurove::model::User>{
        {"UserPhoto", &Rurove::model::User::descriptor, [](Dialect) -> const Family& { return UserPhotoFamily(); }}},
    FamilyOf<Rurove::model::Workcode>{
        {"Workcode", &Rurove::model::Workcode::descriptor, [](Dialect) -> const Family& { return WorkcodeFamily(); }}}};

// visit(row) for each row of the table (a FamilyOf), in order.
template <class Visit>
void EachFamily(Visit&& visit) {
  std::apply([&](const auto&... row) { (visit(row), ...); }, kRegisteredFamilies);
}

// The table's rows.
std::span<const RegisteredFamily> Families();

// Builds every family of `families` for both dialects; the first that fails to build is the error,
// its reason inside the text.
[[nodiscard]] Status BuildFamilies(std::span<const RegisteredFamily> families = Families());

}  // namespace datastore
