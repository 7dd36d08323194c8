#pragma once

#include <span>
#include <string_view>

#include "datastore/update/step.h"

// The SQLite form of the schema: the `version` table and the numbered steps.
namespace datastore::update::sqlite {

// Statement of the `version` table, run by the bootstrap before any step.
std::string_view VersionTable();

// Every step in ascending order, numbered from 1 without gaps.
std::span<const Step> Steps();

}  // namespace datastore::update::sqlite
