/*
 * Records who wrote a person's PIN under a digest of person and PIN, dropping that person's
 * earlier PIN notes first.
 */
#include "datastore/pin.h"

#include "datastore/credential.h"
#include "datastore/error.h"
#include "datastore/family.h"

namespace datastore {

Result<std::string> PinKey(std::uint32_t person, std::string_view pin) {
  // The colon keeps pairs apart: person 1 with PIN 23 hashes "1:23", person 12 with PIN 3 hashes
  // "12:3".
  return Sha256Hex(std::to_string(person) + ":" + std::string(pin), "cannot make the key of a PIN");
}

Status NotePinWriter(Executor& db, std::uint32_t person, std::string_view pin, std::uint32_t writer) {
  auto writers = GetCredentialWriters(db, person, true);
  if (!writers) return std::unexpected(std::move(writers.error()));
  for (const auto& [credential, noted] : *writers) {
    if (credential.first != kPinCredential) continue;
    if (auto s = ForgetCredentialWriter(db, person, kPinCredential, credential.second); !s) return s;
  }
  // An empty PIN stops here: the old notes are gone and no new one is made.
  if (pin.empty()) return {};
  auto key = PinKey(person, pin);
  if (!key) return std::unexpected(std::move(key.error()));
  return NoteCredentialWriter(db, person, kPinCredential, *key, writer);
}

}  // namespace datastore
