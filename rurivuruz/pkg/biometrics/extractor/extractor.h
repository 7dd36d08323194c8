// The registry of fingerprint extractors, by name. No driver enters one and no entry type is fixed,
// so an entry is an untyped value.
#pragma once

#include <any>

#include "rurivuruz/pkg/plugins/registry.h"

namespace rurivuruz::biometrics::extractor {

plugins::Registry<std::any>& Extractors();

}  // namespace rurivuruz::biometrics::extractor
