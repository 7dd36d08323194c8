#include "api/authz.h"

#include <deque>
#include <string>
#include <vector>

#include "api/record/names.h"
#include "pkg/server/dispatcher.h"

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

// A row of the table: the rule of one method, or the rules of a record service's five methods.
struct Row {
  // One method's rule.
  constexpr Row(AuthzRule rule) : rule(rule) {}  // implicit, so that the table lists rules as they are

  // For a record service, the key its methods need and the list's own text for a caller that
  // no longer exists.
  AuthzRule rule;
  // A record service's full name; empty for one method's rule.
  std::string_view record_service = {};
};

// The five methods of the record service `service`, named by the record frame's rule
// (api/record/names.h): the list and the read need READ, the create CREATE, the update UPDATE
// and the delete DELETE, all under `key`.
constexpr Row Crud(std::string_view service, std::string_view key, std::string_view list_unknown_caller = {}) {
  Row row(NeedsPermission({}, key, kRead, list_unknown_caller));
  row.record_service = service;
  return row;
}

// The one authorisation table: every method that the dispatcher serves has one row here.
//
// Reads need READ, Set and Create need CREATE, Update and commands that change a terminal need
// UPDATE, deletes need DELETE; a record service is one Crud row, and the methods it adds are
// rows of their own. The key is the API name of the permission map; services whose kind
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
constexpr Row kTable[] = {
    // Login and status: no caller.
    NeedsNothing("/Rurove.api.oauth.Oauth/Login"),
    NeedsNothing("/Rurove.api.status.Status/Connection"),
    NeedsNothing("/Rurove.api.status.Status/Ping"),
    NeedsNothing("/Rurove.api.status.Status/GetVersion"),

    // The caller's own menus and user record: any existing caller.
    NeedsToken("/Rurove.api.menus.Menus/GetMenus"),
    NeedsToken("/Rurove.api.users.Users/GetMyUser"),

    // People; the list and single records are further limited to the caller's user groups.
    Crud("Rurove.api.users.Users", "users"),

    // Login accounts and company data belong to a person and are further limited to the
    // caller's user groups; an account write gives nothing the caller lacks. A caller whose
    // person is gone gets the chain's own "user not found", as on the people's list; the lists'
    // texts of their own ("useraccount not found", "usercompany not found") are never reached.
    Crud("Rurove.api.useraccounts.UserAccounts", "users"),
    Crud("Rurove.api.usercompanies.UserCompanies", "users"),

    // The company catalogues: reference data for everybody, guarded by the bits alone.
    Crud("Rurove.api.usercompanycategories.UserCompanyCategories", "users", "usercompanycategory not found"),
    Crud("Rurove.api.usercompanycontracts.UserCompanyContracts", "users", "usercompanycontract not found"),
    Crud("Rurove.api.usercompanyplaces.UserCompanyPlaces", "users", "usercompanyplace not found"),

    // User groups: they decide every caller's scope, so their own bits guard them, which only
    // the administrator holds.
    Crud("Rurove.api.usergroups.UserGroups", "usergroups"),

    // Profiles, and the policies with their sub-policies: the lock-out that the login applies
    // is among them, so no caller without the right may change it.
    Crud("Rurove.api.profiles.Profiles", "profiles"),
    Crud("Rurove.api.policies.Policies", "policyaccounts"),
    Crud("Rurove.api.policies.PolicyAccounts", "policyaccounts"),
    Crud("Rurove.api.policies.PolicyPasswords", "policysecurities"),
    Crud("Rurove.api.policies.PolicySecurities", "policysecurities"),

    // Work codes and device groups.
    Crud("Rurove.api.workcodes.Workcodes", "devices"),
    Crud("Rurove.api.devicegroups.DeviceGroups", "devicegroups"),
    Crud("Rurove.api.accesslevels.AccessLevels", "devices"),
    Crud("Rurove.api.devices.Devices", "devices"),
    Crud("Rurove.api.entityaccesslevels.EntityAccessLevels", "devices"),

    // The terminal commands: a check reads, every other command changes what a terminal holds.
    NeedsPermission("/terminals.Terminals/IsAlive", "devices", kRead),
    NeedsPermission("/terminals.Terminals/Capture", "devices", kUpdate),
    NeedsPermission("/terminals.Terminals/CaptureCard", "devices", kUpdate),
    NeedsPermission("/terminals.Terminals/SetUser", "devices", kUpdate),
    NeedsPermission("/terminals.Terminals/SetWorkcodes", "devices", kUpdate),
    NeedsPermission("/terminals.Terminals/SetTime", "devices", kUpdate),

    // The contact fields: the label catalogue by the bits alone, the people's fields also within
    // the caller's user groups (api/field/field.h).
    Crud("Rurove.api.field.FieldLabels", "users"),
    Crud("Rurove.api.field.FieldAddresses", "users"),
    Crud("Rurove.api.field.FieldEmails", "users"),
    Crud("Rurove.api.field.FieldEvents", "users"),
    Crud("Rurove.api.field.FieldIDCards", "users"),
    Crud("Rurove.api.field.FieldPhones", "users"),

    // Logs, further limited to the punches of the people within the caller's user groups.
    Crud("Rurove.api.logs.Logs", "logs"),

    // The two reports, further limited to the people within the caller's user groups.
    NeedsPermission("/reports.Reports/GetPresents", "reportspresents", kRead),
    NeedsPermission("/reports.Reports/GetSummaries", "reportssummaries", kRead),

    // Issues and their comments, further limited to the issues whose poster lies within the
    // caller's user groups. Closing is a change of the issue; so is a closing comment, which
    // also needs UPDATE (api/issuecomments).
    Crud("Rurove.api.issues.Issues", "issues"),
    NeedsPermission("/Rurove.api.issues.Issues/CloseIssue", "issues", kUpdate),
    Crud("Rurove.api.issuecomments.IssueComments", "issues"),

    // The re-offered biometric services; the identification's person must also lie within the
    // caller's user groups (api/passthrough/passthrough.h). Conversions read, saving writes a file.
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
    Crud("Rurove.api.configurations.Configurations", "syncs"),
    Crud("Rurove.api.syncs.Syncs", "syncs"),
    NeedsPermission("/Rurove.api.syncs.Syncs/SynchronizeSync", "syncs", kUpdate),
    Crud("Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases", "duvivuvdatabases"),
    NeedsPermission("/Rurove.api.plugins.duvivuv.databases.DuvivuvDatabases/TestDuvivuvDatabase", "duvivuvdatabases",
                    kRead),
    Crud("Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations", "duvivuvdatabases"),
    NeedsPermission("/Rurove.api.plugins.duvivuv.migrations.DuvivuvMigrations/TestDuvivuvMigration", "duvivuvdatabases",
                    kRead),
    Crud("Rurove.api.databases.VezDBs", "vez"),
    NeedsPermission("/Rurove.api.databases.VezDBs/TestVezDB", "vez", kRead),
};

// The table with every record service's row expanded into its methods' rules, which view the
// method names this holds.
class Expanded {
 public:
  Expanded() {
    for (const Row& row : kTable) {
      if (row.record_service.empty()) {
        rules_.push_back(row.rule);
        continue;
      }
      const google::protobuf::ServiceDescriptor& service = server::ServiceOf(row.record_service);
      const record::MethodNames names = record::NamesOf(service, record::KindOf(service));
      const std::string_view key = row.rule.key;
      // Only the list carries the row's text for a caller that no longer exists.
      Add(service, names.list, key, kRead, row.rule.unknown_caller);
      Add(service, names.get, key, kRead);
      Add(service, names.create, key, kCreate);
      Add(service, names.update, key, kUpdate);
      Add(service, names.remove, key, kDelete);
    }
  }

  std::span<const AuthzRule> rules() const { return rules_; }

 private:
  void Add(const google::protobuf::ServiceDescriptor& service, const std::string& method, std::string_view key,
           std::uint32_t bit, std::string_view unknown_caller = {}) {
    const std::string& name = names_.emplace_back("/" + service.full_name() + "/" + method);
    rules_.push_back(NeedsPermission(name, key, bit, unknown_caller));
  }

  std::deque<std::string> names_;  // a deque: a name does not move when another is added
  std::vector<AuthzRule> rules_;
};

}  // namespace

std::span<const server::AuthzRule> AuthzTable() {
  // Made once, on first use: the record services' method names come from their schemas.
  static const Expanded table;
  return table.rules();
}

}  // namespace api
