/*
 * Defines Brand from the build's RUROVE_BRAND macro, without which compilation stops.
 */
#include "pkg/config/brand.h"

#ifndef RUROVE_BRAND
#error "RUROVE_BRAND must be defined by the build"
#endif

namespace config {

const std::string_view Brand = RUROVE_BRAND;

}  // namespace config
