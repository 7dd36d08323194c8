#include "api/authz.h"

namespace api {
namespace {

using server::AuthzRule;
using server::kCreate;
using server::kDelete;
using server::kRead;
using server::kUpdate;
using server::NamesDevice;
using server::NamesPerson;
using server::NeedsNothing;
using server::NeedsPermission;
using server::NeedsToken;

// The rules of the methods outside the record frame. A record service's methods are registered
// with theirs, from its row (record::Row::rights): the list and the read need READ, the create CREATE, the
// update UPDATE and the delete DELETE, under the row's key. Here: commands that change a terminal
// need UPDATE, the biometric services' methods the bit of their verb. The key is the API name of
// the permission map; services whose kind has no key of its own use the key of the kind they
// belong to:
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
// A test fails for a registered method without a rule.
constexpr AuthzRule kOutside[] = {
    // Login and status: no caller.
    NeedsNothing("/Rurove.api.oauth.Oauth/Login"),
    NeedsNothing("/Rurove.api.status.Status/Connection"),
    NeedsNothing("/Rurove.api.status.Status/Ping"),
    NeedsNothing("/Rurove.api.status.Status/GetVersion"),

    // The caller's own menus and user record: any existing caller.
    NeedsToken("/Rurove.api.menus.Menus/GetMenus"),
    NeedsToken("/Rurove.api.users.Users/GetMyUser"),

    // The terminal commands: a check reads, every other command changes what a terminal holds.
    // Each names its terminal, which the caller's device groups must hold; a check, a time and a
    // person go to every such terminal when none is named. A capture makes a credential of the
    // person: it also needs the right to change people.
    NamesDevice("/terminals.Terminals/IsAlive", "devices", kRead, {.device = "device_id", .every_device = true}),
    NamesDevice("/terminals.Terminals/Capture", "devices", kUpdate,
                {.device = "device_id", .person = "user_id", .second_key = "users", .second_bit = kUpdate}),
    NamesDevice("/terminals.Terminals/CaptureCard", "devices", kUpdate,
                {.device = "device_id", .person = "user_id", .second_key = "users", .second_bit = kUpdate}),
    NamesDevice("/terminals.Terminals/SetUser", "devices", kUpdate,
                {.device = "device_id", .every_device = true, .person = "user_id"}),
    NamesDevice("/terminals.Terminals/SetWorkcodes", "devices", kUpdate, {.device = "device_id"}),
    NamesDevice("/terminals.Terminals/SetTime", "devices", kUpdate, {.device = "device_id", .every_device = true}),

    // The two reports, further limited to the people within the caller's user groups.
    NeedsPermission("/reports.Reports/GetPresents", "reportspresents", kRead),
    NeedsPermission("/reports.Reports/GetSummaries", "reportssummaries", kRead),

    // Closing an issue is a change of it; so is a closing comment, which also needs UPDATE
    // (api/issuecomments).
    NeedsPermission("/Rurove.api.issues.Issues/CloseIssue", "issues", kUpdate),

    // The re-offered biometric services; the identification's person must also lie within the
    // caller's user groups (api/passthrough/passthrough.h). Conversions read, saving writes a file.
    NeedsPermission("/Rurivuruz.api.Identifications/GetIdentifications", "users", kRead),
    NamesPerson("/Rurivuruz.api.Identifications/GetIdentification", "users", kRead, "code"),
    NamesPerson("/Rurivuruz.api.Identifications/SetIdentifications", "users", kCreate, "data.code"),
    NamesPerson("/Rurivuruz.api.Identifications/SetIdentification", "users", kCreate, "code,data.code"),
    NamesPerson("/Rurivuruz.api.Identifications/DeleteIdentification", "users", kDelete, "code"),
    NeedsPermission("/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentials", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Identifications/GetIdentificationsSummaryCredentialCodes", "users", kRead),
    NamesPerson("/Rurivuruz.api.Fingerprints/GetFingerprints", "users", kRead, "code"),
    NamesPerson("/Rurivuruz.api.Fingerprints/GetFingerprint", "users", kRead, "code"),
    NamesPerson("/Rurivuruz.api.Fingerprints/CreateFingerprint", "users", kCreate, "code"),
    NamesPerson("/Rurivuruz.api.Fingerprints/UpdateFingerprint", "users", kUpdate, "code"),
    NamesPerson("/Rurivuruz.api.Fingerprints/DeleteFingerprints", "users", kDelete, "code"),
    NamesPerson("/Rurivuruz.api.Fingerprints/DeleteFingerprint", "users", kDelete, "code"),
    NamesPerson("/Rurivuruz.api.Fingerprints/DeleteFingerprintFinger", "users", kDelete, "code"),
    NamesPerson("/Rurivuruz.api.Tags/GetTags", "users", kRead, "code"),
    NamesPerson("/Rurivuruz.api.Tags/GetTag", "users", kRead, "code"),
    NamesPerson("/Rurivuruz.api.Tags/CreateTag", "users", kCreate, "code"),
    NamesPerson("/Rurivuruz.api.Tags/UpdateTag", "users", kUpdate, "code"),
    NamesPerson("/Rurivuruz.api.Tags/DeleteTags", "users", kDelete, "code"),
    NamesPerson("/Rurivuruz.api.Tags/DeleteTag", "users", kDelete, "code"),
    NamesPerson("/Rurivuruz.api.Passwords/GetPasswords", "users", kRead, "code"),
    NamesPerson("/Rurivuruz.api.Passwords/GetPassword", "users", kRead, "code"),
    NamesPerson("/Rurivuruz.api.Passwords/CreatePassword", "users", kCreate, "code"),
    NamesPerson("/Rurivuruz.api.Passwords/UpdatePassword", "users", kUpdate, "code"),
    NamesPerson("/Rurivuruz.api.Passwords/DeletePasswords", "users", kDelete, "code"),
    NamesPerson("/Rurivuruz.api.Passwords/DeletePassword", "users", kDelete, "code"),
    NeedsPermission("/Rurivuruz.api.Images/ConvertImage2RAW", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Images/ConvertImage2Image", "users", kRead),
    NeedsPermission("/Rurivuruz.api.Images/SaveImage2File", "users", kCreate),
};

}  // namespace

std::span<const server::AuthzRule> AuthzTable() { return kOutside; }

}  // namespace api
