/*
 * Builds the registry on the first call and hands out that same object from then on.
 */
#include "rurivuruz/pkg/biometrics/extractor/extractor.h"

namespace rurivuruz::biometrics::extractor {

plugins::Registry<std::any>& Extractors() {
  static plugins::Registry<std::any> registry;
  return registry;
}

}  // namespace rurivuruz::biometrics::extractor
