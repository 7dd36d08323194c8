// The registry of fingerprint matchers, by name. No driver enters one and no entry type is fixed,
// so an entry is an untyped value.
#pragma once

#include <any>

#include "rurivuruz/pkg/plugins/registry.h"

namespace rurivuruz::biometrics::matcher {

plugins::Registry<std::any>& Matchers();

}  // namespace rurivuruz::biometrics::matcher
