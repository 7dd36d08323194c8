#include "pkg/config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "pkg/config/boxes.h"
#include "pkg/config/brand.h"
#include "pkg/config/loghooks.h"

namespace config {

#ifdef _WIN32
const std::string_view Platform = "windows";
#else
const std::string_view Platform = "linux";
#endif

namespace {

std::string forwardSlashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// A key of a later layer whose type differs from the earlier value is dropped; say so.
void reportDropped(const std::vector<std::string>& dropped) {
  for (const auto& entry : dropped) {
    std::string line = "config: key " + entry + ", the key is ignored\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
}

Result<void> mergeText(Reader& reader, std::string_view text, std::string_view source) {
  auto merged = reader.Merge(text, source);
  if (!merged) return Wrap("cannot load config", merged.error());
  reportDropped(*merged);
  return {};
}

// The keys that the built-in layers give, and those no layer gives that the program reads.
using Known = std::set<std::string, std::less<>>;

Known knownKeys(const Reader& builtin) {
  std::vector<std::string> keys = builtin.Keys();
  Known known(keys.begin(), keys.end());
  for (const char* key : {"server.token_key", "ssl.authkey"}) known.insert(key);
  return known;
}

// A key of a site's file that is none of the program's is most likely misspelt: nothing reads
// it, so say so, naming it and the file. A file read as two layers (the working folder is the
// configuration folder, or --config names one of them) is reported once: `reported` holds the
// files reported so far.
void reportUnknown(const std::string& path, const Known& known, std::vector<std::string>& reported) {
  for (const std::string& earlier : reported) {
    std::error_code ec;
    if (std::filesystem::equivalent(earlier, path, ec)) return;
  }
  reported.push_back(path);
  Reader file;
  if (!file.MergeFile(path)) return;
  for (const auto& key : file.Keys()) {
    if (known.contains(key)) continue;
    std::string line = "config: key " + key + " in " + path + ": no such key, the key is ignored\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
}

Result<void> mergeFile(Reader& reader, const std::string& path, const Known& known,
                       std::vector<std::string>& reported) {
  auto merged = reader.MergeFile(path);
  if (!merged) return Wrap("cannot load config", merged.error());
  reportUnknown(path, known, reported);
  reportDropped(*merged);
  return {};
}

std::string_view boxFile(const Box& box) {
  auto text = box.Find("conf/app.toml");
  return text ? *text : std::string_view{};  // a box without the file is an empty layer
}

}  // namespace

Result<std::string> FolderPath(std::string_view folder) {
  // Backslashes are turned into forward slashes before the folder is made, so the folder on disk
  // is the one the settings name (on Linux a backslash would otherwise be part of a name).
  std::string path = forwardSlashes(std::string(folder));
  if (path.empty()) return Wrap("can't create path", Error{"empty folder name"});
  return path;
}

Result<std::string> CreatePath(std::string_view folder) {
  auto named = FolderPath(folder);
  if (!named) return named;
  const std::string& path = *named;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Wrap("can't create path", Error{"mkdir " + path + ": " + ec.message()});
  if (!std::filesystem::is_directory(path, ec))
    return Wrap("can't create path", Error{"mkdir " + path + ": not a directory"});
  return path;
}

bool Absent(const std::string& path) {
  // ENOENT only: a folder on the way that is a file (ENOTDIR) is a setting gone wrong.
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<void> ConfigPaths(const Reader& reader, PathSettings& paths, bool create) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Wrap("can't find Executable", Error{ec.message()});

  std::string section = "path." + std::string(Platform);
  if (!reader.HasTable(section)) return Fail("no config for " + std::string(Platform));
  if (auto ok = Decode(reader, section, paths); !ok) return Wrap("cannot unmarshal", ok.error());

  paths.executable = forwardSlashes(exe.parent_path().string());
  for (std::string* folder : {&paths.config, &paths.ssl_cert, &paths.ssl_key, &paths.log, &paths.data}) {
    auto made = create ? CreatePath(*folder) : FolderPath(*folder);
    if (!made) return std::unexpected(made.error());
    *folder = *made;
  }
  return {};
}

Result<void> LoadLayers(const Layers& layers, Reader& reader, PathSettings& paths) {
  reader.Reset();
  if (auto ok = mergeText(reader, layers.defaults, "default/conf/app.toml"); !ok) return ok;
  if (auto ok = mergeText(reader, layers.brand, std::string(Brand) + "/conf/app.toml"); !ok) return ok;
  // The built-in folders only name where the site file lies: they are made only when the final
  // configuration still uses them, so a configuration that points elsewhere leaves no empty
  // system folders behind.
  if (auto ok = ConfigPaths(reader, paths, false); !ok) return Wrap("cannot config internal paths", ok.error());

  const Known known = knownKeys(reader);
  std::vector<std::string> reported;
  // The site file is read from the folder the built-in layers name. Both files are optional.
  for (const std::string& optional : {paths.config + "/app.toml", layers.working_dir_file}) {
    if (Absent(optional)) continue;
    if (auto ok = mergeFile(reader, optional, known, reported); !ok) Warn(ok.error().text);
  }
  if (!layers.config_file.empty()) {
    if (auto ok = mergeFile(reader, layers.config_file, known, reported); !ok) return ok;
  }
  if (auto ok = ConfigPaths(reader, paths); !ok) return Wrap("cannot config custom paths", ok.error());
  return {};
}

Result<void> LoadConfig(std::string_view config_file) {
  Layers layers;
  layers.defaults = boxFile(GetConfigBox("default"));
  layers.brand = boxFile(GetConfigBox(Brand));
  layers.config_file = std::string(config_file);
  return LoadLayers(layers, Merged(), path_settings);
}

}  // namespace config
