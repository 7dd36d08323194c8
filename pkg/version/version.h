// The version record of the running build.
#pragma once

#include <string>
#include <string_view>

#include "Rurove/model/appversion.pb.h"

namespace version {

// The five texts the build writes into the program (see CMakeLists.txt).
struct BuildSettings {
  std::string_view version;
  std::string_view version_number;
  std::string_view git_version;
  std::string_view git_commit;
  std::string_view build_date;
};

// This build's settings.
BuildSettings Build();

// Fills a version record from build settings. A version number text that is not a decimal
// number fitting 32 bits gives 0; a build date that is not RFC 3339 (or lies outside the years
// 1 to 9999) gives the time of the call. Never fails.
Rurove::model::AppVersion MakeAppVersion(const BuildSettings& settings);

// A new version record of this build on every call.
Rurove::model::AppVersion GetAppVersion();

// The one text form of a build date: RFC 3339 in UTC ("2021-06-16T19:22:38Z"), with the fraction
// of a second, its trailing zeros dropped, only when the nanoseconds are not 0.
std::string BuildDateText(const google::protobuf::Timestamp& date);

}  // namespace version
