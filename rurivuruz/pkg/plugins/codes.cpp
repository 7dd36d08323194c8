/*
 * Turns SDK codes into text by table lookup; a code 7 without a name gives "7" and "7: 7".
 */
#include "rurivuruz/pkg/plugins/codes.h"

namespace rurivuruz::plugins {

std::string CodeText(const CodeNames& names, std::int32_t code) {
  auto it = names.find(code);
  return it == names.end() ? std::to_string(code) : std::string(it->second);
}

std::string CodeError(const CodeNames& names, std::int32_t code) {
  return std::to_string(code) + ": " + CodeText(names, code);
}

}  // namespace rurivuruz::plugins
