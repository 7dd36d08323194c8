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
// example bodies leave them out: each refers to its own message (a tree node's parent), which
// an example can give only as an unresolved reference, shown as text that no write reads.
inline constexpr std::string_view kReadOnlyFields[] = {"Rurove.model.UserGroup.parent",
                                                       "Rurove.model.DeviceGroup.parent"};

}  // namespace api
