// The five configuration layers and the working folders.
#pragma once

#include <string>
#include <string_view>

#include "pkg/config/error.h"
#include "pkg/config/reader.h"
#include "pkg/config/settings.h"

namespace config {

// The folder section read on this platform is path.<Platform> ("linux", "windows").
extern const std::string_view Platform;

// What LoadLayers merges, in order. LoadConfig fills it from the boxes and the process.
struct Layers {
  std::string_view defaults;                  // 1: "conf/app.toml" of the box "default"
  std::string_view brand;                     // 2: "conf/app.toml" of the brand's box
                                              // 3: the site file, <paths.config>/app.toml
  std::string working_dir_file = "app.toml";  // 4: the working directory's file
  std::string config_file;                    // 5: the --config file; empty when not given
};

// Merges the layers into `reader` (replacing what it held), fills `paths` after layer 2 (they
// name the site file) and fills and creates them after layer 5. Layers 3 and 4 are optional: an
// absent file is skipped without a word, one that cannot be read or parsed is logged at Warn
// level and skipped.
Result<void> LoadLayers(const Layers& layers, Reader& reader, PathSettings& paths);

// LoadLayers over the packed boxes into the process-wide Merged() and path_settings.
Result<void> LoadConfig(std::string_view config_file);

// Decodes path.<Platform> into `paths`, sets `executable` and, with `create`, creates the five
// folders.
Result<void> ConfigPaths(const Reader& reader, PathSettings& paths, bool create = true);

// Creates the folder with its parents and gives it back with forward slashes.
Result<std::string> CreatePath(std::string_view folder);

// The folder with forward slashes, without creating it; an empty name fails as CreatePath does.
Result<std::string> FolderPath(std::string_view folder);

// Whether nothing stands at the path, its folders being there or missing. An optional file that
// is absent is no warning; one that is there and cannot be read or used is.
bool Absent(const std::string& path);

}  // namespace config
