// The canonical form of a user name: the key under which accounts are kept unique and looked
// up, so that names differing only in letter case, accents, surrounding white space or a
// space for a hyphen are the same name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/pkg/result/result.h"

namespace normalize {

// In this order: simple lower-case mapping (each byte that is not part of valid UTF-8 becomes
// U+FFFD first); leading and trailing White_Space removed; every remaining U+0020 becomes "-";
// canonical decomposition; non-spacing marks (Mn) removed; canonical composition. The
// character data are held at Unicode 13.0: characters assigned later are left as they are.
//
// "  Café  Crème " -> "cafe--creme", "Ärger_Ñandú" -> "arger_nandu", "" -> "".
//
// The error is a full text: "cannot nomalize v_UsersDOVAD place: " and the cause.
result::Kept<std::string, std::string> Normalize(std::string_view text);

}  // namespace normalize
