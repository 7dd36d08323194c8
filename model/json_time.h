// The text forms of protobuf timestamps and durations in protobuf JSON. Internal to the model
// library, and the RFC 3339 reader for packages that need the writer's offset as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace model::json_time {

// RFC 3339 in UTC with "Z", the fraction in 0, 3, 6 or 9 digits: "2024-05-01T08:30:00.250Z".
// False when the value lies outside 0001-01-01 to 9999-12-31 or nanos is outside 0..999999999.
bool AppendTimestamp(std::string& out, int64_t seconds, int32_t nanos);

// RFC 3339 with "Z" or a numeric offset, a fraction of 1 to 9 digits. The instant comes back in
// UTC; `offset_seconds`, when given, receives the offset the text was written in (0 for "Z").
bool ParseTimestamp(std::string_view text, int64_t& seconds, int32_t& nanos, int32_t* offset_seconds = nullptr);

// "1.500s", "-0.000001s": whole seconds and a fraction in 0, 3, 6 or 9 digits. False when out
// of the range of +-10000 years or the signs of seconds and nanos differ.
bool AppendDuration(std::string& out, int64_t seconds, int32_t nanos);
bool ParseDuration(std::string_view text, int64_t& seconds, int32_t& nanos);

}  // namespace model::json_time
