// The SHA-256 digests the store keeps in place of a secret or as a content key.
#include "datastore/family.h"

#include <string>

#include <openssl/evp.h>

#include "internal/pkg/text/text.h"

namespace datastore {

Result<std::string> Sha256Hex(std::string_view data, std::string_view failure) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    return fail(ErrorKind::Other, std::string(failure));
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace datastore
