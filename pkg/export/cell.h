// How values become cell content; shared by the xlsx writer and `Proto`, and tested on its own.
#pragma once

#include <string>
#include <string_view>

#include "pkg/export/export.h"

namespace exporter {

// The most characters a cell holds, counted as the spreadsheet counts them (UTF-16 units).
inline constexpr size_t kMaxCellText = 32767;

// `text` made safe for a cell: invalid UTF-8 and the non-characters U+FFFE/U+FFFF become U+FFFD,
// NUL and a literal "_xHHHH_" are escaped the way the format reads escapes (so they come back as
// written), and the text is cut at kMaxCellText characters, never inside a character.
std::string CellText(std::string_view text);

// Fails unless `v` lies in 0001-01-01 .. 9999-12-31 with nanos in [0, 1e9).
Status CheckDateTime(const DateTime& v);

// "2024-05-01T08:30:00Z" ("InvalidTime" outside the range CheckDateTime allows).
std::string RFC3339(const DateTime& v);

// Days since 1899-12-30 with the time of day as fraction.
double DateSerial(const DateTime& v);

// A float carries fewer digits than a double: its shortest decimal form, read as a double, is the
// number the float meant (0.1f is 0.1, not 0.100000001490116).
double FloatValue(float v);

// The days a duration makes, at single precision (27000 s is 0.3125, 32399 s 0.37498844).
double DurationDays(const Duration& v);

}  // namespace exporter
