// Boxes of files packed into the program at build time, and the registry that names them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/error.h"

namespace config {

// A read-only set of files addressed by relative names with "/" between folders. It also knows
// the folders those names imply, so that a file server can offer it as a file system.
class Box {
 public:
  Box() = default;
  Box(std::string name, std::map<std::string, std::string_view, std::less<>> files);

  const std::string& Name() const { return name_; }

  // The file's bytes, or a not-found error.
  Result<std::string_view> Find(std::string_view file) const;

  // Whether `folder` ("api", "docs/assets"; "" for the top) is a folder implied by the names.
  bool IsFolder(std::string_view folder) const;

  // Every file name, sorted.
  std::vector<std::string_view> Names() const;

 private:
  std::string name_;
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;
};

using BoxRegistry = std::map<std::string, Box, std::less<>>;

// The registry: box name to box. Filled by LoadBoxes, read-only afterwards.
extern BoxRegistry Boxes;

// Creates the registry anew from the boxes packed into the program. Never fails.
Result<void> LoadBoxes();

// The box of that name; a name outside the registry gives an empty box.
const Box& GetConfigBox(std::string_view name);

// The box named `name` followed by "web".
const Box& GetWebBox(std::string_view name);

}  // namespace config
