// Writing files for SaveImage2File: only inside the simulator's own files folder.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

// Writes bytes to `relative` inside root (created when missing), making the folders on the way.
// The file is replaced whole (written aside, then renamed) and readable by the owner only.
// Fails with PERMISSION_DENIED for an absolute path, a ".." step or a step through a symbolic
// link, and with INVALID_ARGUMENT for an empty path or one that names a folder. Returns the path
// as written, relative to root.
std::filesystem::path WriteFileInside(const std::filesystem::path& root, const std::string& relative,
                                      const std::string& bytes);

}  // namespace sim
