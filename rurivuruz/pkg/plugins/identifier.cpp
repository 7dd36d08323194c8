#include "rurivuruz/pkg/plugins/identifier.h"

#include <openssl/sha.h>

#include <array>

#include "internal/pkg/text/text.h"

namespace rurivuruz::plugins {

std::string DerivedId(std::string_view text) {
  // The namespace is the nil UUID: sixteen zero bytes ahead of the text.
  std::string input(16, '\0');
  input += text;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());

  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += hex[i];
  }
  return id;
}

}  // namespace rurivuruz::plugins
