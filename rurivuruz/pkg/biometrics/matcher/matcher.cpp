/*
 * Every call gives the same registry, constructed when it is first asked for.
 */
#include "rurivuruz/pkg/biometrics/matcher/matcher.h"

namespace rurivuruz::biometrics::matcher {

plugins::Registry<std::any>& Matchers() {
  static plugins::Registry<std::any> registry;
  return registry;
}

}  // namespace rurivuruz::biometrics::matcher
