// The authorisation rules as the services register them, the rows' with their methods: the same
// rule for every method as the hand-written table had, which this holds written out, one method
// a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/authz.h"
#include "api/record/rights.h"
#include "api/services.h"
#include "pkg/server/authz.h"
#include "pkg/server/dispatcher.h"

namespace api {
namespace {

using server::kCreate;
using server::kDelete;
using server::kRead;
using server::kUpdate;
using server::Need;

// One method's rule as this test writes it down: what the call needs, under which key and bit, and
// the text for an unknown caller. A rule also has fields that are not part of this comparison,
// such as those naming the request's device or person, so a change to one of those leaves the
// first test as it was. The second test uses the same type and pairs it with the person field.
struct Expected {
  // The full gRPC path, a slash, the service with its package, a slash and the method. It is the
  // first part of the tuple built from this row, so it decides the sort order and with it which
  // two rules are compared.
  std::string_view method;
  // Decides whether the next two fields mean anything: in the table below the rows with Nothing or
  // Token have an empty key and bit 0, and the rows with Permission have both filled in.
  Need need;
  // The key is often that of another kind, not the service's own name: the work codes are under
  // "devices", the password policies under "policysecurities", and the Duvivuv migrations under
  // "duvivuvdatabases". A service moved to a key of its own has to be changed here too.
  std::string_view key;
  // Each Permission row holds one of the four constants, not a combination of them. A further
  // right that a method needs, such as the second bit of a capture, is therefore not visible in
  // this field.
  std::uint32_t bit;
  // Empty in all but three rows of the table, the lists of the company categories, contracts and
  // places, each of which has a text of its own. The comparison is exact, so a changed word in one
  // of these texts fails the test.
  std::string_view unknown_caller;
};

// Written out by hand and not derived from the rows, so that a slip in a row or in the code that
// turns rows into rules shows up as a difference. The order of the lines has no meaning, because
// both sides are sorted before they are compared. A method may stand here once only: a second line
// for it would make the count differ. The verb in a name does not settle the bit: SynchronizeSync
// and CloseIssue need UPDATE, while TestVezDB needs only READ.
constexpr Expected kToday[] = {
    {"/Rurove.api.oauth.Oauth/Login", Need::Nothing, "", 0, ""},
    {"/Rurove.api.status.Status/Connection", Need::Nothing, "", 0, ""},
    {"/Rurove.api.status.Status/Ping", Need::Nothing, "", 0, ""},
    {"/Rurove.api.status.Status/GetVersion", Need::Nothing, "", 0, ""},
    {"/Rurove.api.menus.Menus/GetMenus", Need::Token, "", 0, ""},
    {"/Rurove.api.users.Users/GetMyUser", Need::Token, "", 0, ""},
    {"/Rurove.api.users.Users/GetUsers", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.users.Users/GetUser", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.users.Users/SetUser", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.users.Users/UpdateUser", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.users.Users/DeleteUser", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.useraccounts.UserAccounts/GetUserAccounts", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.useraccounts.UserAccounts/GetUserAccount", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.useraccounts.UserAccounts/SetUserAccount", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.useraccounts.UserAccounts/DeleteUserAccount", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.usercompanies.UserCompanies/GetUserCompanies", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.usercompanies.UserCompanies/GetUserCompany", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.usercompanies.UserCompanies/SetUserCompany", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.usercompanies.UserCompanies/UpdateUserCompany", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.usercompanies.UserCompanies/DeleteUserCompany", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.usercompanycategories.UserCompanyCategories/GetUserCompanyCategories", Need::Permission, "users",
     kRead, "usercompanycategory not found"},
    {"/Rurove.api.usercompanycategories.UserCompanyCategories/GetUserCompanyCategory", Need::Permission, "users", kRead,
     ""},
    {"/Rurove.api.usercompanycategories.UserCompanyCategories/SetUserCompanyCategory", Need::Permission, "users",
     kCreate, ""},
    {"/Rurove.api.usercompanycategories.UserCompanyCategories/UpdateUserCompanyCategory", Need::Permission, "users",
     kUpdate, ""},
    {"/Rurove.api.usercompanycategories.UserCompanyCategories/DeleteUserCompanyCategory", Need::Permission, "users",
     kDelete, ""},
    {"/Rurove.api.usercompanycontracts.UserCompanyContracts/GetUserCompanyContracts", Need::Permission, "users", kRead,
     "usercompanycontract not found"},
    {"/Rurove.api.usercompanycontracts.UserCompanyContracts/GetUserCompanyContract", Need::Permission, "users", kRead,
     ""},
    {"/Rurove.api.usercompanycontracts.UserCompanyContracts/SetUserCompanyContract", Need::Permission, "users", kCreate,
     ""},
    {"/Rurove.api.usercompanycontracts.UserCompanyContracts/UpdateUserCompanyContract", Need::Permission, "users",
     kUpdate, ""},
    {"/Rurove.api.usercompanycontracts.UserCompanyContracts/DeleteUserCompanyContract", Need::Permission, "users",
     kDelete, ""},
    {"/Rurove.api.usercompanyplaces.UserCompanyPlaces/GetUserCompanyPlaces", Need::Permission, "users", kRead,
     "usercompanyplace not found"},
    {"/Rurove.api.usercompanyplaces.UserCompanyPlaces/GetUserCompanyPlace", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.usercompanyplaces.UserCompanyPlaces/SetUserCompanyPlace", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.usercompanyplaces.UserCompanyPlaces/UpdateUserCompanyPlace", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.usercompanyplaces.UserCompanyPlaces/DeleteUserCompanyPlace", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.usergroups.UserGroups/GetUserGroups", Need::Permission, "usergroups", kRead, ""},
    {"/Rurove.api.usergroups.UserGroups/GetUserGroup", Need::Permission, "usergroups", kRead, ""},
    {"/Rurove.api.usergroups.UserGroups/SetUserGroup", Need::Permission, "usergroups", kCreate, ""},
    {"/Rurove.api.usergroups.UserGroups/UpdateUserGroup", Need::Permission, "usergroups", kUpdate, ""},
    {"/Rurove.api.usergroups.UserGroups/DeleteUserGroup", Need::Permission, "usergroups", kDelete, ""},
    {"/Rurove.api.profiles.Profiles/GetProfiles", Need::Permission, "profiles", kRead, ""},
    {"/Rurove.api.profiles.Profiles/GetProfile", Need::Permission, "profiles", kRead, ""},
    {"/Rurove.api.profiles.Profiles/SetProfile", Need::Permission, "profiles", kCreate, ""},
    {"/Rurove.api.profiles.Profiles/UpdateProfile", Need::Permission, "profiles", kUpdate, ""},
    {"/Rurove.api.profiles.Profiles/DeleteProfile", Need::Permission, "profiles", kDelete, ""},
    {"/Rurove.api.policies.Policies/GetPolicies", Need::Permission, "policyaccounts", kRead, ""},
    {"/Rurove.api.policies.Policies/GetPolicy", Need::Permission, "policyaccounts", kRead, ""},
    {"/Rurove.api.policies.Policies/SetPolicy", Need::Permission, "policyaccounts", kCreate, ""},
    {"/Rurove.api.policies.Policies/UpdatePolicy", Need::Permission, "policyaccounts", kUpdate, ""},
    {"/Rurove.api.policies.Policies/DeletePolicy", Need::Permission, "policyaccounts", kDelete, ""},
    {"/Rurove.api.policies.PolicyAccounts/GetPolicyAccounts", Need::Permission, "policyaccounts", kRead, ""},
    {"/Rurove.api.policies.PolicyAccounts/GetPolicyAccount", Need::Permission, "policyaccounts", kRead, ""},
    {"/Rurove.api.policies.PolicyAccounts/SetPolicyAccount", Need::Permission, "policyaccounts", kCreate, ""},
    {"/Rurove.api.policies.PolicyAccounts/UpdatePolicyAccount", Need::Permission, "policyaccounts", kUpdate, ""},
    {"/Rurove.api.policies.PolicyAccounts/DeletePolicyAccount", Need::Permission, "policyaccounts", kDelete, ""},
    {"/Rurove.api.policies.PolicyPasswords/GetPolicyPasswords", Need::Permission, "policysecurities", kRead, ""},
    {"/Rurove.api.policies.PolicyPasswords/GetPolicyPassword", Need::Permission, "policysecurities", kRead, ""},
    {"/Rurove.api.policies.PolicyPasswords/SetPolicyPassword", Need::Permission, "policysecurities", kCreate, ""},
    {"/Rurove.api.policies.PolicyPasswords/UpdatePolicyPassword", Need::Permission, "policysecurities", kUpdate, ""},
    {"/Rurove.api.policies.PolicyPasswords/DeletePolicyPassword", Need::Permission, "policysecurities", kDelete, ""},
    {"/Rurove.api.policies.PolicySecurities/GetPolicySecurities", Need::Permission, "policysecurities", kRead, ""},
    {"/Rurove.api.policies.PolicySecurities/GetPolicySecurity", Need::Permission, "policysecurities", kRead, ""},
    {"/Rurove.api.policies.PolicySecurities/SetPolicySecurity", Need::Permission, "policysecurities", kCreate, ""},
    {"/Rurove.api.policies.PolicySecurities/UpdatePolicySecurity", Need::Permission, "policysecurities", kUpdate, ""},
    {"/Rurove.api.policies.PolicySecurities/DeletePolicySecurity", Need::Permission, "policysecurities", kDelete, ""},
    {"/Rurove.api.workcodes.Workcodes/GetWorkcodes", Need::Permission, "devices", kRead, ""},
    {"/Rurove.api.workcodes.Workcodes/GetWorkcode", Need::Permission, "devices", kRead, ""},
    {"/Rurove.api.workcodes.Workcodes/SetWorkcode", Need::Permission, "devices", kCreate, ""},
    {"/Rurove.api.workcodes.Workcodes/UpdateWorkcode", Need::Permission, "devices", kUpdate, ""},
    {"/Rurove.api.workcodes.Workcodes/DeleteWorkcode", Need::Permission, "devices", kDelete, ""},
    {"/Rurove.api.devicegroups.DeviceGroups/GetDeviceGroups", Need::Permission, "devicegroups", kRead, ""},
    {"/Rurove.api.devicegroups.DeviceGroups/GetDeviceGroup", Need::Permission, "devicegroups", kRead, ""},
    {"/Rurove.api.devicegroups.DeviceGroups/SetDeviceGroup", Need::Permission, "devicegroups", kCreate, ""},
    {"/Rurove.api.devicegroups.DeviceGroups/UpdateDeviceGroup", Need::Permission, "devicegroups", kUpdate, ""},
    {"/Rurove.api.devicegroups.DeviceGroups/DeleteDeviceGroup", Need::Permission, "devicegroups", kDelete, ""},
    {"/Rurove.api.accesslevels.AccessLevels/GetAccessLevels", Need::Permission, "devices", kRead, ""},
    {"/Rurove.api.accesslevels.AccessLevels/GetAccessLevel", Need::Permission, "devices", kRead, ""},
    {"/Rurove.api.accesslevels.AccessLevels/SetAccessLevel", Need::Permission, "devices", kCreate, ""},
    {"/Rurove.api.accesslevels.AccessLevels/UpdateAccessLevel", Need::Permission, "devices", kUpdate, ""},
    {"/Rurove.api.accesslevels.AccessLevels/DeleteAccessLevel", Need::Permission, "devices", kDelete, ""},
    {"/Rurove.api.devices.Devices/GetDevices", Need::Permission, "devices", kRead, ""},
    {"/Rurove.api.devices.Devices/GetDevice", Need::Permission, "devices", kRead, ""},
    {"/Rurove.api.devices.Devices/SetDevice", Need::Permission, "devices", kCreate, ""},
    {"/Rurove.api.devices.Devices/UpdateDevice", Need::Permission, "devices", kUpdate, ""},
    {"/Rurove.api.devices.Devices/DeleteDevice", Need::Permission, "devices", kDelete, ""},
    {"/Rurove.api.entityaccesslevels.EntityAccessLevels/GetEntityAccessLevels", Need::Permission, "devices", kRead, ""},
    {"/Rurove.api.entityaccesslevels.EntityAccessLevels/GetEntityAccessLevel", Need::Permission, "devices", kRead, ""},
    {"/Rurove.api.entityaccesslevels.EntityAccessLevels/SetEntityAccessLevel", Need::Permission, "devices", kCreate,
     ""},
    {"/Rurove.api.entityaccesslevels.EntityAccessLevels/UpdateEntityAccessLevel", Need::Permission, "devices", kUpdate,
     ""},
    {"/Rurove.api.entityaccesslevels.EntityAccessLevels/DeleteEntityAccessLevel", Need::Permission, "devices", kDelete,
     ""},
    {"/terminals.Terminals/IsAlive", Need::Permission, "devices", kRead, ""},
    {"/terminals.Terminals/Capture", Need::Permission, "devices", kUpdate, ""},
    {"/terminals.Terminals/CaptureCard", Need::Permission, "devices", kUpdate, ""},
    {"/terminals.Terminals/SetUser", Need::Permission, "devices", kUpdate, ""},
    {"/terminals.Terminals/SetWorkcodes", Need::Permission, "devices", kUpdate, ""},
    {"/terminals.Terminals/SetTime", Need::Permission, "devices", kUpdate, ""},
    {"/Rurove.api.field.FieldLabels/GetFieldLabels", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldLabels/GetFieldLabel", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldLabels/SetFieldLabel", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.field.FieldLabels/UpdateFieldLabel", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.field.FieldLabels/DeleteFieldLabel", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.field.FieldAddresses/GetFieldAddresses", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldAddresses/GetFieldAddress", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldAddresses/SetFieldAddress", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.field.FieldAddresses/UpdateFieldAddress", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.field.FieldAddresses/DeleteFieldAddress", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.field.FieldEmails/GetFieldEmails", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldEmails/GetFieldEmail", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldEmails/SetFieldEmail", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.field.FieldEmails/UpdateFieldEmail", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.field.FieldEmails/DeleteFieldEmail", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.field.FieldEvents/GetFieldEvents", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldEvents/GetFieldEvent", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldEvents/SetFieldEvent", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.field.FieldEvents/UpdateFieldEvent", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.field.FieldEvents/DeleteFieldEvent", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.field.FieldIDCards/GetFieldIDCards", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldIDCards/GetFieldIDCard", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldIDCards/SetFieldIDCard", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.field.FieldIDCards/UpdateFieldIDCard", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.field.FieldIDCards/DeleteFieldIDCard", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.field.FieldPhones/GetFieldPhones", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldPhones/GetFieldPhone", Need::Permission, "users", kRead, ""},
    {"/Rurove.api.field.FieldPhones/SetFieldPhone", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.field.FieldPhones/UpdateFieldPhone", Need::Permission, "users", kUpdate, ""},
    {"/Rurove.api.field.FieldPhones/DeleteFieldPhone", Need::Permission, "users", kDelete, ""},
    {"/Rurove.api.logs.Logs/GetLogs", Need::Permission, "logs", kRead, ""},
    {"/Rurove.api.logs.Logs/GetLog", Need::Permission, "logs", kRead, ""},
    {"/Rurove.api.logs.Logs/SetLog", Need::Permission, "logs", kCreate, ""},
    {"/Rurove.api.logs.Logs/UpdateLog", Need::Permission, "logs", kUpdate, ""},
    {"/Rurove.api.logs.Logs/DeleteLog", Need::Permission, "logs", kDelete, ""},
    {"/reports.Reports/GetPresents", Need::Permission, "reportspresents", kRead, ""},
    {"/reports.Reports/GetSummaries", Need::Permission, "reportssummaries", kRead, ""},
    {"/Rurove.api.issues.Issues/GetIssues", Need::Permission, "issues", kRead, ""},
    {"/Rurove.api.issues.Issues/GetIssue", Need::Permission, "issues", kRead, ""},
    {"/Rurove.api.issues.Issues/SetIssue", Need::Permission, "issues", kCreate, ""},
    {"/Rurove.api.issues.Issues/UpdateIssue", Need::Permission, "issues", kUpdate, ""},
    {"/Rurove.api.issues.Issues/DeleteIssue", Need::Permission, "issues", kDelete, ""},
    {"/Rurove.api.issues.Issues/CloseIssue", Need::Permission, "issues", kUpdate, ""},
    {"/Rurove.api.issuecomments.IssueComments/GetIssueComments", Need::Permission, "issues", kRead, ""},
    {"/Rurove.api.issuecomments.IssueComments/GetIssueComment", Need::Permission, "issues", kRead, ""},
    {"/Rurove.api.issuecomments.IssueComments/SetIssueComment", Need::Permission, "issues", kCreate, ""},
    {"/Rurove.api.issuecomments.IssueComments/UpdateIssueComment", Need::Permission, "issues", kUpdate, ""},
    {"/Rurove.api.issuecomments.IssueComments/DeleteIssueComment", Need::Permission, "issues", kDelete, ""},
    {"/Rurivuruz.api.Identifications/GetIdentifications", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Identifications/GetIdentification", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Identifications/SetIdentifications", Need::Permission, "users", kCreate, ""},
    {"/Rurivuruz.api.Identifications/SetIdentification", Need::Permission, "users", kCreate, ""},
    {"/Rurivuruz.api.Identifications/DeleteIdentification", Need::Permission, "users", kDelete, ""},
    {"/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentials", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentialCodes", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Fingerprints/GetFingerprints", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Fingerprints/GetFingerprint", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Fingerprints/CreateFingerprint", Need::Permission, "users", kCreate, ""},
    {"/Rurivuruz.api.Fingerprints/UpdateFingerprint", Need::Permission, "users", kUpdate, ""},
    {"/Rurivuruz.api.Fingerprints/DeleteFingerprints", Need::Permission, "users", kDelete, ""},
    {"/Rurivuruz.api.Fingerprints/DeleteFingerprint", Need::Permission, "users", kDelete, ""},
    {"/Rurivuruz.api.Fingerprints/DeleteFingerprintFinger", Need::Permission, "users", kDelete, ""},
    {"/Rurivuruz.api.Tags/GetTags", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Tags/GetTag", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Tags/CreateTag", Need::Permission, "users", kCreate, ""},
    {"/Rurivuruz.api.Tags/UpdateTag", Need::Permission, "users", kUpdate, ""},
    {"/Rurivuruz.api.Tags/DeleteTags", Need::Permission, "users", kDelete, ""},
    {"/Rurivuruz.api.Tags/DeleteTag", Need::Permission, "users", kDelete, ""},
    {"/Rurivuruz.api.Passwords/GetPasswords", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Passwords/GetPassword", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Passwords/CreatePassword", Need::Permission, "users", kCreate, ""},
    {"/Rurivuruz.api.Passwords/UpdatePassword", Need::Permission, "users", kUpdate, ""},
    {"/Rurivuruz.api.Passwords/DeletePasswords", Need::Permission, "users", kDelete, ""},
    {"/Rurivuruz.api.Passwords/DeletePassword", Need::Permission, "users", kDelete, ""},
    {"/Rurivuruz.api.Images/ConvertImage2RAW", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Images/ConvertImage2Image", Need::Permission, "users", kRead, ""},
    {"/Rurivuruz.api.Images/SaveImage2File", Need::Permission, "users", kCreate, ""},
    {"/Rurove.api.configurations.Configurations/GetConfigurations", Need::Permission, "syncs", kRead, ""},
    {"/Rurove.api.configurations.Configurations/GetConfiguration", Need::Permission, "syncs", kRead, ""},
    {"/Rurove.api.configurations.Configurations/SetConfiguration", Need::Permission, "syncs", kCreate, ""},
    {"/Rurove.api.configurations.Configurations/UpdateConfiguration", Need::Permission, "syncs", kUpdate, ""},
    {"/Rurove.api.configurations.Configurations/DeleteConfiguration", Need::Permission, "syncs", kDelete, ""},
    {"/Rurove.api.syncs.Syncs/GetSyncs", Need::Permission, "syncs", kRead, ""},
    {"/Rurove.api.syncs.Syncs/GetSync", Need::Permission, "syncs", kRead, ""},
    {"/Rurove.api.syncs.Syncs/SetSync", Need::Permission, "syncs", kCreate, ""},
    {"/Rurove.api.syncs.Syncs/UpdateSync", Need::Permission, "syncs", kUpdate, ""},
    {"/Rurove.api.syncs.Syncs/DeleteSync", Need::Permission, "syncs", kDelete, ""},
    {"/Rurove.api.syncs.Syncs/SynchronizeSync", Need::Permission, "syncs", kUpdate, ""},
    {"/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/GetDuvivuvDatabases", Need::Permission, "duvivuvdatabases",
     kRead, ""},
    {"/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/GetDuvivuvDatabase", Need::Permission, "duvivuvdatabases",
     kRead, ""},
    {"/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/SetDuvivuvDatabase", Need::Permission, "duvivuvdatabases",
     kCreate, ""},
    {"/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/UpdateDuvivuvDatabase", Need::Permission,
     "duvivuvdatabases", kUpdate, ""},
    {"/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/DeleteDuvivuvDatabase", Need::Permission,
     "duvivuvdatabases", kDelete, ""},
    {"/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/TestDuvivuvDatabase", Need::Permission, "duvivuvdatabases",
     kRead, ""},
    {"/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/GetDuvivuvMigrations", Need::Permission,
     "duvivuvdatabases", kRead, ""},
    {"/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/GetDuvivuvMigration", Need::Permission,
     "duvivuvdatabases", kRead, ""},
    {"/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/SetDuvivuvMigration", Need::Permission,
     "duvivuvdatabases", kCreate, ""},
    {"/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/UpdateDuvivuvMigration", Need::Permission,
     "duvivuvdatabases", kUpdate, ""},
    {"/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/DeleteDuvivuvMigration", Need::Permission,
     "duvivuvdatabases", kDelete, ""},
    {"/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/TestDuvivuvMigration", Need::Permission,
     "duvivuvdatabases", kRead, ""},
    {"/Rurove.api.databases.VezDBs/GetVezDBs", Need::Permission, "vez", kRead, ""},
    {"/Rurove.api.databases.VezDBs/GetVezDB", Need::Permission, "vez", kRead, ""},
    {"/Rurove.api.databases.VezDBs/SetVezDB", Need::Permission, "vez", kCreate, ""},
    {"/Rurove.api.databases.VezDBs/UpdateVezDB", Need::Permission, "vez", kUpdate, ""},
    {"/Rurove.api.databases.VezDBs/DeleteVezDB", Need::Permission, "vez", kDelete, ""},
    {"/Rurove.api.databases.VezDBs/TestVezDB", Need::Permission, "vez", kRead, ""},
};

using Line = std::tuple<std::string, Need, std::string, std::uint32_t, std::string>;

// Builds a dispatcher the way the product describes it, with the table of the methods outside the
// record frame handed over first and the services registered after, then reads back the rule that
// each registered method ended up with. Both directions are covered: a method registered without a
// line in the table, and a line whose method is no longer registered, each end in a difference of
// count or of name. Whoever adds, removes or renames a method, or changes its key, bit or text,
// has to change the table in the same step.
TEST(Authz, TheTableTheRowsMakeIsTheTableMethodForMethod) {
  // Both sides become the same tuple type, which brings its own ordering and equality: the parts
  // are compared from left to right, beginning with the method. A part added to the tuple has to
  // be filled in both loops below.
  std::vector<Line> want, got;
  // The texts are copied into strings, so the expected and the registered lines have the same type
  // and can be compared as whole tuples, whatever type the rule keeps its own texts in.
  for (const Expected& e : kToday)
    want.emplace_back(std::string(e.method), e.need, std::string(e.key), e.bit, std::string(e.unknown_caller));
  // Only the rules are set and everything else in the options keeps its default, as no call is
  // dispatched here: the test needs the registration and nothing of what serves a request.
  server::Dispatcher::Options options;
  // The begin and the end come from two separate calls, which is valid because AuthzTable returns
  // a span over the same static array each time. If it ever built its table anew for each call,
  // the two iterators would belong to different ranges.
  options.rules.assign(AuthzTable().begin(), AuthzTable().end());
  // The options are moved from here and not read again, so the rules must already be in them at
  // this point. The methods outside the record frame find their rules only among these.
  server::Dispatcher dispatcher(std::move(options));
  // Adds the services' methods, and with the record services' methods the rules made from their
  // rows. It has to run before the methods are listed below, and the second argument is left empty
  // since the handlers are never called.
  Register(dispatcher, {});
  // Goes over the registered methods and not over the list of rules, so what is collected is what
  // a caller can reach. A rule in AuthzTable whose method is not registered adds nothing here, and
  // shows only if the expected table still has its line.
  for (const server::Method* m : dispatcher.Methods()) {
    // Has to be an ASSERT, as the next line dereferences the pointer: it ends the test at the
    // first method without a rule and prints that method's name. This is the check that
    // api/authz.cpp speaks of, and it catches a method registered outside the record frame without
    // a row in its table.
    ASSERT_NE(m->rule, nullptr) << m->name;
    // Only a reference to the rule the method points to, so the dispatcher has to outlive the
    // loop, which it does as a local of the test.
    const server::AuthzRule& r = *m->rule;
    // The name is taken from the rule and not from the method that carries it. Were a method given
    // the rule of another, that other name would be in the list twice and its own would be
    // missing, and the comparison by name would fail. The parts must be in the same order as in
    // the loop over the expected table.
    got.emplace_back(std::string(r.method), r.need, std::string(r.key), r.bit, std::string(r.unknown_caller));
  }
  // The table is grouped by service for the reader, while the dispatcher lists its methods in an
  // order of its own, so neither order can be relied on. Sorting puts equal names at equal
  // positions.
  std::sort(want.begin(), want.end());
  // Sorted by the same rule as the expected lines, byte by byte on the path: "/Rurivuruz" comes
  // before "/Rurove", and both come before "/reports" and "/terminals", as capitals sort before
  // small letters. Without this the comparison by index would pair unrelated methods.
  std::sort(got.begin(), got.end());
  // Ends the test when the counts differ, because the loop below indexes both lists up to the size
  // of the expected one and would read past the end of a shorter list. The failure gives the two
  // counts and not the method; the difference lies between the table above and the registered
  // services.
  ASSERT_EQ(got.size(), want.size());
  // One index serves both lists, which holds only because they are sorted alike and have the same
  // length by now.
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Checked on its own, so that a shifted list can be told from a changed rule. If the table has
    // A, B, C and the services give A, C, D, the counts agree but positions 1 and 2 differ by
    // name: the first name reported is where the lists part, and the failures after it may only
    // follow from the shift.
    EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i]));
    // Compares all five parts at once. The message is put together by hand and shows the
    // registered key, bit and text, but not the need: if those three agree with the table's line
    // and the name does too, it is the need that differs.
    EXPECT_TRUE(got[i] == want[i]) << std::get<0>(want[i]) << ": key " << std::get<2>(got[i]) << ", bit "
                                   << std::get<3>(got[i]) << ", text \"" << std::get<4>(got[i]) << '"';
  }
}

// A row's rights become its five methods' rules, and its extra method's, each naming the
// request field of the person it reaches.
TEST(Authz, ARowsRightsAreItsMethodsRules) {
  // A deque keeps references to its elements valid while it grows at its end, which a vector does
  // not, so a rule that views a name stored earlier is not left dangling when the next name is
  // added. It is declared before the rules and so destroyed after them.
  std::deque<std::string> names;
  // Starts empty, so after the one call below it holds that row's rules alone, and their positions
  // can be compared directly with the expected ones.
  std::vector<server::AuthzRule> rules;
  // A row with each of the optional texts set to a different value, so that a text put into the
  // wrong rule is noticed: "id" and "data.id" tell the two person fields apart, and "gone" marks
  // the list. Five methods and the extra one should give six rules.
  record::AppendRules(
      {.service = "Rurove.api.syncs.Syncs",
       .rights = {.key = "syncs", .person = "id", .created_person = "data.id", .list_unknown_caller = "gone"},
       .extra_method = "SynchronizeSync",
       .extra_bit = kUpdate},
      names, rules);
  // The list names no person; the create names it by its own field; the extra method by none.
  const std::pair<Expected, std::string_view> want[] = {
      {{"/Rurove.api.syncs.Syncs/GetSyncs", Need::Permission, "syncs", kRead, "gone"}, ""},
      {{"/Rurove.api.syncs.Syncs/GetSync", Need::Permission, "syncs", kRead, ""}, "id"},
      {{"/Rurove.api.syncs.Syncs/SetSync", Need::Permission, "syncs", kCreate, ""}, "data.id"},
      {{"/Rurove.api.syncs.Syncs/UpdateSync", Need::Permission, "syncs", kUpdate, ""}, "id"},
      {{"/Rurove.api.syncs.Syncs/DeleteSync", Need::Permission, "syncs", kDelete, ""}, "id"},
      {{"/Rurove.api.syncs.Syncs/SynchronizeSync", Need::Permission, "syncs", kUpdate, ""}, ""},
  };
  // Six on both sides: list, read, create, update, delete and the extra method. It is an ASSERT
  // because the loop runs over the rules' count and indexes the expected array with it.
  ASSERT_EQ(rules.size(), std::size(want));
  // Unlike the first test, nothing is sorted here, so the order in which AppendRules adds the
  // rules is held fixed as well: the list first and the extra method last.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Binds by reference to the two halves of the pair: the expected rule, and the request field
    // of the person, which Expected has no member for.
    const auto& [rule, person] = want[i];
    // The row gives only the service "Rurove.api.syncs.Syncs", so the full paths are made by
    // AppendRules: "GetSyncs" for the list, and the singular "Sync" behind Get, Set, Update and
    // Delete for the others. The extra method's name is taken as the row gives it.
    EXPECT_EQ(rules[i].method, rule.method);
    // The row has a single key, and the extra method comes under it as well: all six rules expect
    // "syncs".
    EXPECT_EQ(rules[i].key, rule.key) << rule.method;
    // In order READ, READ, CREATE, UPDATE, DELETE, and then the UPDATE that the row names as its
    // extra bit. The bit of the extra method cannot be told from a verb, which is why the row has
    // to state it.
    EXPECT_EQ(rules[i].bit, rule.bit) << rule.method;
    // Only the first rule, the list's, may have the row's "gone"; in the other five the text must
    // be empty, as it is for the single-record methods in the table above.
    EXPECT_EQ(rules[i].unknown_caller, rule.unknown_caller) << rule.method;
    // The values run "", "id", "data.id", "id", "id", "". The create has a field of its own
    // because its person stands within the data sent, while the read, the update and the delete
    // name theirs at the top of the request.
    EXPECT_EQ(rules[i].person, person) << rule.method;
    // A record service's hooks judge the person it names; the named stage only holds it.
    EXPECT_EQ(rules[i].judged, server::Judged::ByHooks) << rule.method;
  }
  // A row without key, or an extra method without its bit, is refused at once.
  EXPECT_THROW(record::AppendRules({.service = "Rurove.api.syncs.Syncs"}, names, rules), std::logic_error);
  // The key is given this time, so the missing bit is the only thing left to refuse, and the two
  // refusals are checked apart from each other. The same two containers can be passed again, since
  // the rules in them have already been compared.
  EXPECT_THROW(record::AppendRules(
                   {.service = "Rurove.api.syncs.Syncs", .rights = {.key = "syncs"}, .extra_method = "SynchronizeSync"},
                   names, rules),
               std::logic_error);
  // The scoping is what the list bears out: a person's or a device's with a scoped list, none or
  // the user groups' without.
  for (const auto& [scoping, scoped] :
       {std::pair{record::Scoping::None, true}, std::pair{record::Scoping::Person, false},
        std::pair{record::Scoping::Device, false}, std::pair{record::Scoping::UserGroup, true}})
    EXPECT_THROW(record::AppendRules({.service = "Rurove.api.syncs.Syncs",
                                      .rights = {.key = "syncs", .scoping = scoping},
                                      .extra_method = "SynchronizeSync",
                                      .extra_bit = kUpdate,
                                      .scoped = scoped},
                                     names, rules),
                 std::logic_error);
}

}  // namespace
}  // namespace api
