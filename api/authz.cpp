#include "api/authz.h"

namespace api {
namespace {

using server::AuthzRule;
using server::kCreate;
using server::kDelete;
using server::kRead;
using server::kUpdate;
using server::NeedsNothing;
using server::NeedsPermission;
using server::NeedsToken;

// The one authorisation table: every method that the dispatcher serves has one row here.
//
// Reads need READ, Set and Create need CREATE, Update and commands that change a terminal need
// UPDATE, deletes need DELETE. The key is the API name of the permission map; services whose kind
// has no key of its own use the key of the kind they belong to:
//   "users"            users, user accounts, company data and its three catalogues, the six
//                      contact-field services, the five re-offered biometric services
//   "usergroups"       user groups
//   "devices"          devices, work codes, access levels, entity access levels, terminal commands
//   "devicegroups"     device groups
//   "profiles"         profiles
//   "policyaccounts"   policies and account policies
//   "policysecurities" password and inactivity policies
//   "issues"           issues and issue comments
//   "logs"             logs
//   "reportspresents", "reportssummaries"   the two report calls
//   "syncs"            configuration records and synchronisations
//   "duvivuvdatabases" both Duvivuv services
//   "vez"              ZIR databases
// Services add their rows as they are registered; a test fails for a registered method without one.
constexpr AuthzRule kTable[] = {
    // Login and status: no caller.
    NeedsNothing("/Rurove.api.oauth.Oauth/Login"),
    NeedsNothing("/Rurove.api.status.Status/Connection"),
    NeedsNothing("/Rurove.api.status.Status/Ping"),
    NeedsNothing("/Rurove.api.status.Status/GetVersion"),

    // The caller's own menus and user record: any existing caller.
    NeedsToken("/Rurove.api.menus.Menus/GetMenus"),
    NeedsToken("/Rurove.api.users.Users/GetMyUser"),

    // People; the list and single records are further limited to the caller's user groups.
    NeedsPermission("/Rurove.api.users.Users/GetUsers", "users", kRead),
    NeedsPermission("/Rurove.api.users.Users/GetUser", "users", kRead),
    NeedsPermission("/Rurove.api.users.Users/SetUser", "users", kCreate),
    NeedsPermission("/Rurove.api.users.Users/UpdateUser", "users", kUpdate),
    NeedsPermission("/Rurove.api.users.Users/DeleteUser", "users", kDelete),

    // Login accounts and company data belong to a person and are further limited to the
    // caller's user groups; an account write gives nothing the caller lacks. A caller whose
    // person is gone gets the chain's own "user not found", as on the people's list; the lists'
    // texts of their own ("useraccount not found", "usercompany not found") are never reached.
    NeedsPermission("/Rurove.api.useraccounts.UserAccounts/GetUserAccounts", "users", kRead),
    NeedsPermission("/Rurove.api.useraccounts.UserAccounts/GetUserAccount", "users", kRead),
    NeedsPermission("/Rurove.api.useraccounts.UserAccounts/SetUserAccount", "users", kCreate),
    NeedsPermission("/Rurove.api.useraccounts.UserAccounts/UpdateUserAccount", "users", kUpdate),
    NeedsPermission("/Rurove.api.useraccounts.UserAccounts/DeleteUserAccount", "users", kDelete),
    NeedsPermission("/Rurove.api.usercompanies.UserCompanies/GetUserCompanies", "users", kRead),
    NeedsPermission("/Rurove.api.usercompanies.UserCompanies/GetUserCompany", "users", kRead),
    NeedsPermission("/Rurove.api.usercompanies.UserCompanies/SetUserCompany", "users", kCreate),
    NeedsPermission("/Rurove.api.usercompanies.UserCompanies/UpdateUserCompany", "users", kUpdate),
    NeedsPermission("/Rurove.api.usercompanies.UserCompanies/DeleteUserCompany", "users", kDelete),

    // The company catalogues: reference data for everybody, guarded by the bits alone.
    NeedsPermission("/Rurove.api.usercompanycategories.UserCompanyCategories/GetUserCompanyCategories", "users", kRead,
                    "usercompanycategory not found"),
    NeedsPermission("/Rurove.api.usercompanycategories.UserCompanyCategories/GetUserCompanyCategory", "users", kRead),
    NeedsPermission("/Rurove.api.usercompanycategories.UserCompanyCategories/SetUserCompanyCategory", "users", kCreate),
    NeedsPermission("/Rurove.api.usercompanycategories.UserCompanyCategories/UpdateUserCompanyCategory", "users",
                    kUpdate),
    NeedsPermission("/Rurove.api.usercompanycategories.UserCompanyCategories/DeleteUserCompanyCategory", "users",
                    kDelete),
    NeedsPermission("/Rurove.api.usercompanycontracts.UserCompanyContracts/GetUserCompanyContracts", "users", kRead,
                    "usercompanycontract not found"),
    NeedsPermission("/Rurove.api.usercompanycontracts.UserCompanyContracts/GetUserCompanyContract", "users", kRead),
    NeedsPermission("/Rurove.api.usercompanycontracts.UserCompanyContracts/SetUserCompanyContract", "users", kCreate),
    NeedsPermission("/Rurove.api.usercompanycontracts.UserCompanyContracts/UpdateUserCompanyContract", "users",
                    kUpdate),
    NeedsPermission("/Rurove.api.usercompanycontracts.UserCompanyContracts/DeleteUserCompanyContract", "users",
                    kDelete),
    NeedsPermission("/Rurove.api.usercompanyplaces.UserCompanyPlaces/GetUserCompanyPlaces", "users", kRead,
                    "usercompanyplace not found"),
    NeedsPermission("/Rurove.api.usercompanyplaces.UserCompanyPlaces/GetUserCompanyPlace", "users", kRead),
    NeedsPermission("/Rurove.api.usercompanyplaces.UserCompanyPlaces/SetUserCompanyPlace", "users", kCreate),
    NeedsPermission("/Rurove.api.usercompanyplaces.UserCompanyPlaces/UpdateUserCompanyPlace", "users", kUpdate),
    NeedsPermission("/Rurove.api.usercompanyplaces.UserCompanyPlaces/DeleteUserCompanyPlace", "users", kDelete),

    // User groups: they decide every caller's scope, so their own bits guard them, which only
    // the administrator holds.
    NeedsPermission("/Rurove.api.usergroups.UserGroups/GetUserGroups", "usergroups", kRead),
    NeedsPermission("/Rurove.api.usergroups.UserGroups/GetUserGroup", "usergroups", kRead),
    NeedsPermission("/Rurove.api.usergroups.UserGroups/SetUserGroup", "usergroups", kCreate),
    NeedsPermission("/Rurove.api.usergroups.UserGroups/UpdateUserGroup", "usergroups", kUpdate),
    NeedsPermission("/Rurove.api.usergroups.UserGroups/DeleteUserGroup", "usergroups", kDelete),

    // Profiles, and the policies with their sub-policies: the lock-out that the login applies
    // is among them, so no caller without the right may change it.
    NeedsPermission("/Rurove.api.profiles.Profiles/GetProfiles", "profiles", kRead),
    NeedsPermission("/Rurove.api.profiles.Profiles/GetProfile", "profiles", kRead),
    NeedsPermission("/Rurove.api.profiles.Profiles/SetProfile", "profiles", kCreate),
    NeedsPermission("/Rurove.api.profiles.Profiles/UpdateProfile", "profiles", kUpdate),
    NeedsPermission("/Rurove.api.profiles.Profiles/DeleteProfile", "profiles", kDelete),
    NeedsPermission("/Rurove.api.policies.Policies/GetPolicies", "policyaccounts", kRead),
    NeedsPermission("/Rurove.api.policies.Policies/GetPolicy", "policyaccounts", kRead),
    NeedsPermission("/Rurove.api.policies.Policies/SetPolicy", "policyaccounts", kCreate),
    NeedsPermission("/Rurove.api.policies.Policies/UpdatePolicy", "policyaccounts", kUpdate),
    NeedsPermission("/Rurove.api.policies.Policies/DeletePolicy", "policyaccounts", kDelete),
    NeedsPermission("/Rurove.api.policies.PolicyAccounts/GetPolicyAccounts", "policyaccounts", kRead),
    NeedsPermission("/Rurove.api.policies.PolicyAccounts/GetPolicyAccount", "policyaccounts", kRead),
    NeedsPermission("/Rurove.api.policies.PolicyAccounts/SetPolicyAccount", "policyaccounts", kCreate),
    NeedsPermission("/Rurove.api.policies.PolicyAccounts/UpdatePolicyAccount", "policyaccounts", kUpdate),
    NeedsPermission("/Rurove.api.policies.PolicyAccounts/DeletePolicyAccount", "policyaccounts", kDelete),
    NeedsPermission("/Rurove.api.policies.PolicyPasswords/GetPolicyPasswords", "policysecurities", kRead),
    NeedsPermission("/Rurove.api.policies.PolicyPasswords/GetPolicyPassword", "policysecurities", kRead),
    NeedsPermission("/Rurove.api.policies.PolicyPasswords/SetPolicyPassword", "policysecurities", kCreate),
    NeedsPermission("/Rurove.api.policies.PolicyPasswords/UpdatePolicyPassword", "policysecurities", kUpdate),
    NeedsPermission("/Rurove.api.policies.PolicyPasswords/DeletePolicyPassword", "policysecurities", kDelete),
    NeedsPermission("/Rurove.api.policies.PolicySecurities/GetPolicySecurities", "policysecurities", kRead),
    NeedsPermission("/Rurove.api.policies.PolicySecurities/GetPolicySecurity", "policysecurities", kRead),
    NeedsPermission("/Rurove.api.policies.PolicySecurities/SetPolicySecurity", "policysecurities", kCreate),
    NeedsPermission("/Rurove.api.policies.PolicySecurities/UpdatePolicySecurity", "policysecurities", kUpdate),
    NeedsPermission("/Rurove.api.policies.PolicySecurities/DeletePolicySecurity", "policysecurities", kDelete),

    // Work codes and device groups.
    NeedsPermission("/Rurove.api.workcodes.Workcodes/GetWorkcodes", "devices", kRead),
    NeedsPermission("/Rurove.api.workcodes.Workcodes/GetWorkcode", "devices", kRead),
    NeedsPermission("/Rurove.api.workcodes.Workcodes/SetWorkcode", "devices", kCreate),
    NeedsPermission("/Rurove.api.workcodes.Workcodes/UpdateWorkcode", "devices", kUpdate),
    NeedsPermission("/Rurove.api.workcodes.Workcodes/DeleteWorkcode", "devices", kDelete),
    NeedsPermission("/Rurove.api.devicegroups.DeviceGroups/GetDeviceGroups", "devicegroups", kRead),
    NeedsPermission("/Rurove.api.devicegroups.DeviceGroups/GetDeviceGroup", "devicegroups", kRead),
    NeedsPermission("/Rurove.api.devicegroups.DeviceGroups/SetDeviceGroup", "devicegroups", kCreate),
    NeedsPermission("/Rurove.api.devicegroups.DeviceGroups/UpdateDeviceGroup", "devicegroups", kUpdate),
    NeedsPermission("/Rurove.api.devicegroups.DeviceGroups/DeleteDeviceGroup", "devicegroups", kDelete),
    NeedsPermission("/Rurove.api.accesslevels.AccessLevels/GetAccessLevels", "devices", kRead),
    NeedsPermission("/Rurove.api.accesslevels.AccessLevels/GetAccessLevel", "devices", kRead),
    NeedsPermission("/Rurove.api.accesslevels.AccessLevels/SetAccessLevel", "devices", kCreate),
    NeedsPermission("/Rurove.api.accesslevels.AccessLevels/UpdateAccessLevel", "devices", kUpdate),
    NeedsPermission("/Rurove.api.accesslevels.AccessLevels/DeleteAccessLevel", "devices", kDelete),
    NeedsPermission("/Rurove.api.devices.Devices/GetDevices", "devices", kRead),
    NeedsPermission("/Rurove.api.devices.Devices/GetDevice", "devices", kRead),
    NeedsPermission("/Rurove.api.devices.Devices/SetDevice", "devices", kCreate),
    NeedsPermission("/Rurove.api.devices.Devices/UpdateDevice", "devices", kUpdate),
    NeedsPermission("/Rurove.api.devices.Devices/DeleteDevice", "devices", kDelete),
    NeedsPermission("/Rurove.api.entityaccesslevels.EntityAccessLevels/GetEntityAccessLevels", "devices", kRead),
    NeedsPermission("/Rurove.api.entityaccesslevels.EntityAccessLevels/GetEntityAccessLevel", "devices", kRead),
    NeedsPermission("/Rurove.api.entityaccesslevels.EntityAccessLevels/SetEntityAccessLevel", "devices", kCreate),
    NeedsPermission("/Rurove.api.entityaccesslevels.EntityAccessLevels/UpdateEntityAccessLevel", "devices", kUpdate),
    NeedsPermission("/Rurove.api.entityaccesslevels.EntityAccessLevels/DeleteEntityAccessLevel", "devices", kDelete),

    // The terminal commands: a check reads, every other command changes what a terminal holds.
    NeedsPermission("/terminals.Terminals/IsAlive", "devices", kRead),
    NeedsPermission("/terminals.Terminals/Capture", "devices", kUpdate),
    NeedsPermission("/terminals.Terminals/CaptureCard", "devices", kUpdate),
    NeedsPermission("/terminals.Terminals/SetUser", "devices", kUpdate),
    NeedsPermission("/terminals.Terminals/SetWorkcodes", "devices", kUpdate),
    NeedsPermission("/terminals.Terminals/SetTime", "devices", kUpdate),

    // The contact fields: the label catalogue by the bits alone, the people's fields also within
    // the caller's user groups (api/field/field.h).
    NeedsPermission("/Rurove.api.field.FieldLabels/GetFieldLabels", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldLabels/GetFieldLabel", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldLabels/SetFieldLabel", "users", kCreate),
    NeedsPermission("/Rurove.api.field.FieldLabels/UpdateFieldLabel", "users", kUpdate),
    NeedsPermission("/Rurove.api.field.FieldLabels/DeleteFieldLabel", "users", kDelete),
    NeedsPermission("/Rurove.api.field.FieldAddresses/GetFieldAddresses", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldAddresses/GetFieldAddress", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldAddresses/SetFieldAddress", "users", kCreate),
    NeedsPermission("/Rurove.api.field.FieldAddresses/UpdateFieldAddress", "users", kUpdate),
    NeedsPermission("/Rurove.api.field.FieldAddresses/DeleteFieldAddress", "users", kDelete),
    NeedsPermission("/Rurove.api.field.FieldEmails/GetFieldEmails", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldEmails/GetFieldEmail", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldEmails/SetFieldEmail", "users", kCreate),
    NeedsPermission("/Rurove.api.field.FieldEmails/UpdateFieldEmail", "users", kUpdate),
    NeedsPermission("/Rurove.api.field.FieldEmails/DeleteFieldEmail", "users", kDelete),
    NeedsPermission("/Rurove.api.field.FieldEvents/GetFieldEvents", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldEvents/GetFieldEvent", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldEvents/SetFieldEvent", "users", kCreate),
    NeedsPermission("/Rurove.api.field.FieldEvents/UpdateFieldEvent", "users", kUpdate),
    NeedsPermission("/Rurove.api.field.FieldEvents/DeleteFieldEvent", "users", kDelete),
    NeedsPermission("/Rurove.api.field.FieldIDCards/GetFieldIDCards", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldIDCards/GetFieldIDCard", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldIDCards/SetFieldIDCard", "users", kCreate),
    NeedsPermission("/Rurove.api.field.FieldIDCards/UpdateFieldIDCard", "users", kUpdate),
    NeedsPermission("/Rurove.api.field.FieldIDCards/DeleteFieldIDCard", "users", kDelete),
    NeedsPermission("/Rurove.api.field.FieldPhones/GetFieldPhones", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldPhones/GetFieldPhone", "users", kRead),
    NeedsPermission("/Rurove.api.field.FieldPhones/SetFieldPhone", "users", kCreate),
    NeedsPermission("/Rurove.api.field.FieldPhones/UpdateFieldPhone", "users", kUpdate),
    NeedsPermission("/Rurove.api.field.FieldPhones/DeleteFieldPhone", "users", kDelete),

    // Logs, further limited to the punches of the people within the caller's user groups.
    NeedsPermission("/Rurove.api.logs.Logs/GetLogs", "logs", kRead),
    NeedsPermission("/Rurove.api.logs.Logs/GetLog", "logs", kRead),
    NeedsPermission("/Rurove.api.logs.Logs/SetLog", "logs", kCreate),
    NeedsPermission("/Rurove.api.logs.Logs/UpdateLog", "logs", kUpdate),
    NeedsPermission("/Rurove.api.logs.Logs/DeleteLog", "logs", kDelete),

    // The two reports, further limited to the people within the caller's user groups.
    NeedsPermission("/reports.Reports/GetPresents", "reportspresents", kRead),
    NeedsPermission("/reports.Reports/GetSummaries", "reportssummaries", kRead),

    // Issues and their comments, further limited to the issues whose poster lies within the
    // caller's user groups. Closing is a change of the issue; so is a closing comment, which
    // also needs UPDATE (api/issuecomments).
    NeedsPermission("/Rurove.api.issues.Issues/GetIssues", "issues", kRead),
    NeedsPermission("/Rurove.api.issues.Issues/GetIssue", "issues", kRead),
    NeedsPermission("/Rurove.api.issues.Issues/SetIssue", "issues", kCreate),
    NeedsPermission("/Rurove.api.issues.Issues/UpdateIssue", "issues", kUpdate),
    NeedsPermission("/Rurove.api.issues.Issues/DeleteIssue", "issues", kDelete),
    NeedsPermission("/Rurove.api.issues.Issues/CloseIssue", "issues", kUpdate),
    NeedsPermission("/Rurove.api.issuecomments.IssueComments/GetIssueComments", "issues", kRead),
    NeedsPermission("/Rurove.api.issuecomments.IssueComments/GetIssueComment", "issues", kRead),
    NeedsPermission("/Rurove.api.issuecomments.IssueComments/SetIssueComment", "issues", kCreate),
    NeedsPermission("/Rurove.api.issuecomments.IssueComments/UpdateIssueComment", "issues", kUpdate),
    NeedsPermission("/Rurove.api.issuecomments.IssueComments/DeleteIssueComment", "issues", kDelete),

    // The re-offered biometric services; the identification's person must also lie within the
    // caller's user groups (pkg/rurivuruz/passthrough.h). Conversions read, saving writes a file.
    NeedsPermission("/Rurivuruz.api.Identifications/GetIdentifications", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Identifications/GetIdentification", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Identifications/SetIdentifications", "users", kCreate),
    NeedsPermission("/Rurivuruz.api.Identifications/SetIdentification", "users", kCreate),
    NeedsPermission("/Rurivuruz.api.Identifications/DeleteIdentification", "users", kDelete),
    NeedsPermission("/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentials", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentialCodes", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Fingerprints/GetFingerprints", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Fingerprints/GetFingerprint", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Fingerprints/CreateFingerprint", "users", kCreate),
    NeedsPermission("/Rurivuruz.api.Fingerprints/UpdateFingerprint", "users", kUpdate),
    NeedsPermission("/Rurivuruz.api.Fingerprints/DeleteFingerprints", "users", kDelete),
    NeedsPermission("/Rurivuruz.api.Fingerprints/DeleteFingerprint", "users", kDelete),
    NeedsPermission("/Rurivuruz.api.Fingerprints/DeleteFingerprintFinger", "users", kDelete),
    NeedsPermission("/Rurivuruz.api.Tags/GetTags", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Tags/GetTag", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Tags/CreateTag", "users", kCreate),
    NeedsPermission("/Rurivuruz.api.Tags/UpdateTag", "users", kUpdate),
    NeedsPermission("/Rurivuruz.api.Tags/DeleteTags", "users", kDelete),
    NeedsPermission("/Rurivuruz.api.Tags/DeleteTag", "users", kDelete),
    NeedsPermission("/Rurivuruz.api.Passwords/GetPasswords", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Passwords/GetPassword", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Passwords/CreatePassword", "users", kCreate),
    NeedsPermission("/Rurivuruz.api.Passwords/UpdatePassword", "users", kUpdate),
    NeedsPermission("/Rurivuruz.api.Passwords/DeletePasswords", "users", kDelete),
    NeedsPermission("/Rurivuruz.api.Passwords/DeletePassword", "users", kDelete),
    NeedsPermission("/Rurivuruz.api.Images/ConvertImage2RAW", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Images/ConvertImage2Image", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Images/SaveImage2File", "users", kCreate),

    // Plugin records. Tests read (they only open a connection); a run writes people.
    NeedsPermission("/Rurove.api.configurations.Configurations/GetConfigurations", "syncs", kRead),
    NeedsPermission("/Rurove.api.configurations.Configurations/GetConfiguration", "syncs", kRead),
    NeedsPermission("/Rurove.api.configurations.Configurations/SetConfiguration", "syncs", kCreate),
    NeedsPermission("/Rurove.api.configurations.Configurations/UpdateConfiguration", "syncs", kUpdate),
    NeedsPermission("/Rurove.api.configurations.Configurations/DeleteConfiguration", "syncs", kDelete),
    NeedsPermission("/Rurove.api.syncs.Syncs/GetSyncs", "syncs", kRead),
    NeedsPermission("/Rurove.api.syncs.Syncs/GetSync", "syncs", kRead),
    NeedsPermission("/Rurove.api.syncs.Syncs/SetSync", "syncs", kCreate),
    NeedsPermission("/Rurove.api.syncs.Syncs/UpdateSync", "syncs", kUpdate),
    NeedsPermission("/Rurove.api.syncs.Syncs/DeleteSync", "syncs", kDelete),
    NeedsPermission("/Rurove.api.syncs.Syncs/SynchronizeSync", "syncs", kUpdate),
    NeedsPermission("/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/GetDuvivuvDatabases", "duvivuvdatabases",
                    kRead),
    NeedsPermission("/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/GetDuvivuvDatabase", "duvivuvdatabases",
                    kRead),
    NeedsPermission("/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/SetDuvivuvDatabase", "duvivuvdatabases",
                    kCreate),
    NeedsPermission("/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/UpdateDuvivuvDatabase", "duvivuvdatabases",
                    kUpdate),
    NeedsPermission("/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/DeleteDuvivuvDatabase", "duvivuvdatabases",
                    kDelete),
    NeedsPermission("/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/TestDuvivuvDatabase", "duvivuvdatabases",
                    kRead),
    NeedsPermission("/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/GetDuvivuvMigrations", "duvivuvdatabases",
                    kRead),
    NeedsPermission("/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/GetDuvivuvMigration", "duvivuvdatabases",
                    kRead),
    NeedsPermission("/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/SetDuvivuvMigration", "duvivuvdatabases",
                    kCreate),
    NeedsPermission("/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/UpdateDuvivuvMigration",
                    "duvivuvdatabases", kUpdate),
    NeedsPermission("/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/DeleteDuvivuvMigration",
                    "duvivuvdatabases", kDelete),
    NeedsPermission("/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/TestDuvivuvMigration", "duvivuvdatabases",
                    kRead),
    NeedsPermission("/Rurove.api.databases.VezDBs/GetVezDBs", "vez", kRead),
    NeedsPermission("/Rurove.api.databases.VezDBs/GetVezDB", "vez", kRead),
    NeedsPermission("/Rurove.api.databases.VezDBs/SetVezDB", "vez", kCreate),
    NeedsPermission("/Rurove.api.databases.VezDBs/UpdateVezDB", "vez", kUpdate),
    NeedsPermission("/Rurove.api.databases.VezDBs/DeleteVezDB", "vez", kDelete),
    NeedsPermission("/Rurove.api.databases.VezDBs/TestVezDB", "vez", kRead),
};

}  // namespace

std::span<const server::AuthzRule> AuthzTable() { return kTable; }

}  // namespace api
