#include "datastore/families.h"

#include <exception>
#include <string>

#include "datastore/accesslevel.h"
#include "datastore/company.h"
#include "datastore/configuration.h"
#include "datastore/device.h"
#include "datastore/entity.h"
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
namespace {

namespace rm = Rurove::model;

// A family of its own accessor beside its record's functions; a new one is added here too.
constexpr RegisteredFamily kFamilies[] = {
    {"access level", &rm::AccessLevel::descriptor, [](Dialect) -> const Family& { return AccessLevelFamily(); }},
    {"access level entity", &rm::EntityAccessLevel::descriptor,
     [](Dialect) -> const Family& { return EntityAccessLevelFamily(); }},
    {"user company", &rm::UserCompany::descriptor, [](Dialect) -> const Family& { return UserCompanyFamily(); }},
    {"user company category", &rm::UserCompanyCategory::descriptor,
     [](Dialect) -> const Family& { return UserCompanyCategoryFamily(); }},
    {"user company contract", &rm::UserCompanyContract::descriptor,
     [](Dialect) -> const Family& { return UserCompanyContractFamily(); }},
    {"user company place", &rm::UserCompanyPlace::descriptor,
     [](Dialect) -> const Family& { return UserCompanyPlaceFamily(); }},
    {"configuration", &rm::Configuration::descriptor, [](Dialect) -> const Family& { return ConfigurationFamily(); }},
    {"device", &rm::Device::descriptor, [](Dialect d) -> const Family& { return DeviceFamily(d); }},
    {"device group", &rm::DeviceGroup::descriptor, [](Dialect) -> const Family& { return DeviceGroupFamily(); }},
    {"entity", &rm::Entity::descriptor, [](Dialect) -> const Family& { return EntityFamily(); }},
    {"field label", &rm::FieldLabel::descriptor, [](Dialect) -> const Family& { return FieldLabelFamily(); }},
    {"field address", &rm::FieldAddress::descriptor, [](Dialect) -> const Family& { return FieldAddressFamily(); }},
    {"field email", &rm::FieldEmail::descriptor, [](Dialect) -> const Family& { return FieldEmailFamily(); }},
    {"field event", &rm::FieldEvent::descriptor, [](Dialect) -> const Family& { return FieldEventFamily(); }},
    {"field id card", &rm::FieldIDCard::descriptor, [](Dialect) -> const Family& { return FieldIDCardFamily(); }},
    {"field phone", &rm::FieldPhone::descriptor, [](Dialect) -> const Family& { return FieldPhoneFamily(); }},
    {"file", &rm::File::descriptor, [](Dialect) -> const Family& { return FileFamily(); }},
    {"issue", &rm::Issue::descriptor, [](Dialect) -> const Family& { return IssueFamily(); }},
    {"issue comment", &rm::IssueComment::descriptor, [](Dialect) -> const Family& { return IssueCommentFamily(); }},
    {"log", &rm::Log::descriptor, [](Dialect) -> const Family& { return LogFamily(); }},
    {"policy", &rm::Policy::descriptor, [](Dialect) -> const Family& { return PolicyFamily(); }},
    {"policy account", &rm::PolicyAccount::descriptor, [](Dialect) -> const Family& { return PolicyAccountFamily(); }},
    {"policy password", &rm::PolicyPassword::descriptor,
     [](Dialect) -> const Family& { return PolicyPasswordFamily(); }},
    {"policy security", &rm::PolicySecurity::descriptor,
     [](Dialect) -> const Family& { return PolicySecurityFamily(); }},
    {"profile", &rm::Profile::descriptor, [](Dialect) -> const Family& { return ProfileFamily(); }},
    {"user", &rm::User::descriptor, [](Dialect d) -> const Family& { return UserFamily(d); }},
    {"user account", &rm::UserAccount::descriptor, [](Dialect) -> const Family& { return UserAccountFamily(); }},
    {"user group", &rm::UserGroup::descriptor, [](Dialect) -> const Family& { return UserGroupFamily(); }},
    {"user photo", &rm::User::descriptor, [](Dialect) -> const Family& { return UserPhotoFamily(); }},
    {"workcode", &rm::Workcode::descriptor, [](Dialect) -> const Family& { return WorkcodeFamily(); }},
};

}  // namespace

std::span<const RegisteredFamily> Families() { return kFamilies; }

Status BuildFamilies(std::span<const RegisteredFamily> families) {
  for (const RegisteredFamily& f : families) {
    for (Dialect d : {Dialect::MySQL, Dialect::SQLite}) {
      try {
        (void)f.family(d);
      } catch (const std::exception& e) {
        return fail(ErrorKind::Other, "cannot build the " + std::string(f.name) + " family: " + e.what());
      }
    }
  }
  return {};
}

}  // namespace datastore
