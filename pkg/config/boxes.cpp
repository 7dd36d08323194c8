/*
 * Builds the registry from the packed index tables and answers lookups in it. File contents stay
 * views into the packed bytes, and lookups return references into Boxes, so calling LoadBoxes
 * again invalidates boxes obtained earlier. Before the first load, a lookup finds nothing and
 * gives the empty box.
 */
#include "pkg/config/boxes.h"

#include "pkg/config/boxdata.h"

namespace config {

BoxRegistry Boxes;

Box::Box(std::string name, std::map<std::string, std::string_view, std::less<>> files)
    : name_(std::move(name)), files_(std::move(files)) {
  folders_.insert("");
  for (const auto& [file, data] : files_) {
    // Each slash ends one folder name: "docs/assets/x.css" adds "docs" and then "docs/assets".
    for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
      folders_.insert(file.substr(0, slash));
    }
  }
}

Result<std::string_view> Box::Find(std::string_view file) const {
  auto it = files_.find(file);
  if (it == files_.end()) return Fail("file \"" + std::string(file) + "\" not found in box \"" + name_ + "\"");
  return it->second;
}

bool Box::IsFolder(std::string_view folder) const { return folders_.contains(folder); }

// The views point at the map's own keys, so they must not outlive the box.
std::vector<std::string_view> Box::Names() const {
  std::vector<std::string_view> names;
  names.reserve(files_.size());
  for (const auto& [file, data] : files_) names.push_back(file);
  return names;
}

Result<void> LoadBoxes() {
  BoxRegistry registry;
  for (const detail::PackedBox* packed : detail::PackedBoxes()) {
    std::map<std::string, std::string_view, std::less<>> files;
    for (std::size_t i = 0; i < packed->count; ++i) {
      const detail::PackedFile& f = packed->files[i];
      // An index entry outside the blob would be a broken build; skip it rather than read past.
      if (f.offset > packed->size || f.size > packed->size - f.offset) continue;
      // For a repeated file name the first entry stays, while a repeated box name below replaces
      // the earlier box.
      files.emplace(f.name, std::string_view(packed->data + f.offset, f.size));
    }
    registry.insert_or_assign(packed->name, Box(packed->name, std::move(files)));
  }
  Boxes = std::move(registry);
  return {};
}

const Box& GetConfigBox(std::string_view name) {
  // Static, so that the returned reference stays valid after the call.
  static const Box empty;
  auto it = Boxes.find(name);
  return it == Boxes.end() ? empty : it->second;
}

const Box& GetWebBox(std::string_view name) { return GetConfigBox(std::string(name) + "web"); }

}  // namespace config
