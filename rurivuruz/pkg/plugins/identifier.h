// The stable identifier a driver gives a scanner or a terminal: the name-based UUID (version 5,
// SHA-1) of its identifying text in the nil namespace, as 36 lower-case characters with hyphens.
// The same text gives the same identifier on every run and machine.
#pragma once

#include <string>
#include <string_view>

namespace rurivuruz::plugins {

std::string DerivedId(std::string_view text);

}  // namespace rurivuruz::plugins
