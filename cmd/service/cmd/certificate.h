// The action of "certificate ensure".
#pragma once

#include "cmd/service/cmd/root.h"

namespace cmd {

int CertificateEnsure(const Parsed& parsed);

}  // namespace cmd
