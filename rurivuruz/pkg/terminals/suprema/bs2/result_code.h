// The result of one call of the BioStar 2 device SDK, usable as an error value.
//
// BS_SDK_SUCCESS (1) is the only result the driver takes for success; every other one, the
// SDK's other successes included, is a failure. A failure travels as an error that carries it,
// so a caller finds the code however often the error was wrapped:
//
//   plugins::Error::Wrap("failed to connect to terminal", plugins::Error::Of(ResultCode(r)))
//   ...
//   if (const ResultCode* code = error.As<ResultCode>()) ...
#pragma once

#include <cstdint>

#include "rurivuruz/pkg/plugins/codes.h"

namespace rurivuruz::terminals::suprema::bs2 {

inline constexpr std::int32_t kSdkSuccess = 1;

// The SDK's result codes with their names.
const plugins::CodeNames& ResultCodeNames();

// String: the code's name, or its decimal number when it has none ("-9999"). Error: "%d: %s",
// the number and String() ("-102: BS_SDK_ERROR_CANNOT_CONNECT_SOCKET").
using ResultCode = plugins::Code<&ResultCodeNames>;

}  // namespace rurivuruz::terminals::suprema::bs2
