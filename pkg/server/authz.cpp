#include "pkg/server/authz.h"

#include <charconv>
#include <stdexcept>

namespace server {
namespace {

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
};

grpc::Status unauthenticated(std::string text) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(text));
}

}  // namespace

std::span<const AuthzRule> AuthzTable() { return kTable; }

Authorizer::Authorizer(std::span<const AuthzRule> rules, PermissionMapFn permissions)
    : permissions_(std::move(permissions)) {
  for (const AuthzRule& rule : rules) {
    if (rule.need == Need::Permission && (rule.key.empty() || rule.bit == 0))
      throw std::logic_error("authorisation rule without key or bit: " + std::string(rule.method));
    if (!rules_.emplace(std::string(rule.method), rule).second)
      throw std::logic_error("two authorisation rules for " + std::string(rule.method));
  }
}

const AuthzRule* Authorizer::Find(std::string_view method) const {
  const auto it = rules_.find(std::string(method));
  return it == rules_.end() ? nullptr : &it->second;
}

grpc::Status Authorizer::Check(std::string_view method, const model::Context& context,
                               std::optional<model::Caller>& caller) const {
  const AuthzRule* rule = Find(method);
  // A method nobody gave a rule is closed to everybody.
  if (rule == nullptr) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied");
  if (rule->need == Need::Nothing) return grpc::Status::OK;

  // The caller named by the token: its id is the decimal user id text, read here and nowhere else.
  const std::string* subject = context.Get<std::string>(model::kContextKeyUserId);
  if (subject == nullptr) return unauthenticated("Request unauthenticated with Bearer");
  std::uint32_t user_id = 0;
  const char* end = subject->data() + subject->size();
  const auto parsed = std::from_chars(subject->data(), end, user_id);
  if (subject->empty() || parsed.ec != std::errc() || parsed.ptr != end) return unauthenticated("user not found");

  if (!permissions_) return grpc::Status(grpc::StatusCode::INTERNAL, "the permission map is not available");
  auto map = permissions_(user_id);
  if (!map) {
    if (map.error().kind == CallerError::Kind::NotFound) return unauthenticated("user not found");
    return grpc::Status(grpc::StatusCode::INTERNAL, map.error().text);
  }

  if (rule->need == Need::Permission) {
    const auto granted = map->api.find(rule->key);
    if (granted == map->api.end() || (granted->second & rule->bit) == 0)
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "permission denied");
  }
  caller = model::Caller{user_id, std::move(*map)};
  return grpc::Status::OK;
}

}  // namespace server
