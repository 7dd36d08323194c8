// The services the REST gateway serves, as data that needs no library: the server's wiring
// hands them to the gateway, and the API description's generator describes the same set.
#pragma once

#include <string_view>

namespace api {

// The login service, on the form-encoding mux.
inline constexpr std::string_view kLoginService = "Rurove.api.oauth.Oauth";
// The status service, on the JSON mux even without the REST flag.
inline constexpr std::string_view kStatusService = "Rurove.api.status.Status";
// Full service names, or "pkg.*" for every service whose name starts with "pkg.".
inline constexpr std::string_view kOfferedServices[] = {"Rurove.api.*",
                                                        "terminals.Terminals",
                                                        "reports.Reports",
                                                        "Rurivuruz.api.Identifications",
                                                        "Rurivuruz.api.Fingerprints",
                                                        "Rurivuruz.api.Tags",
                                                        "Rurivuruz.api.Passwords",
                                                        "Rurivuruz.api.Images"};

// Fields that reads fill and writes ignore, described as read-only so that the API browser's
// example bodies leave them out: each is a record of its own kind (a tree node's parent).
inline constexpr std::string_view kReadOnlyFields[] = {"Rurove.model.UserGroup.parent",
                                                       "Rurove.model.DeviceGroup.parent"};

// The stamps the store sets on every record that has them (JSON names): what a write sends in
// them is not kept, so the description marks them read-only wherever they appear.
inline constexpr std::string_view kStampFields[] = {"createdAt", "updatedAt", "deletedAt"};

// Fields without which a call is refused: the biometric service checks them (its simulator
// reads this list) and the description marks them required.
inline constexpr std::string_view kRequiredFields[] = {
    "Rurivuruz.model.Tag.number", "Rurivuruz.model.Password.username", "Rurivuruz.model.Fingerprint.template",
    "Rurivuruz.model.Image.data", "Rurivuruz.api.ConvertImage2ImageRequest.format"};

// The methods that answer without a token (the authorisation table's rows that need nothing;
// the description test holds the two together).
inline constexpr std::string_view kPublicMethods[] = {
    "/Rurove.api.oauth.Oauth/Login", "/Rurove.api.status.Status/Connection", "/Rurove.api.status.Status/Ping",
    "/Rurove.api.status.Status/GetVersion"};

// Enumeration values that the schema declares and no call produces (no exporter writes a PDF):
// the description offers only the others.
inline constexpr std::string_view kWithheldValues[] = {"Rurove.model.PDF"};

// The reports page as the lists do, except that a limit of 0, or none, answers every row (a
// list answers only its total then).
inline constexpr std::string_view kEveryRowAtLimitZero[] = {"/reports.Reports/GetPresents",
                                                            "/reports.Reports/GetSummaries"};

// The body of every error answer the gateway writes: the RPC status (code, message, details).
inline constexpr std::string_view kErrorType = "Rurove.model.Error";

}  // namespace api
