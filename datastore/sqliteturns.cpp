// The file's number for its turns, and the registry of every file's turns.
#include "datastore/sqliteturns.h"

#include <sys/stat.h>

namespace datastore::detail {

std::string turns_name(const std::string& filename) {
  struct stat at {};
  if (::stat(filename.c_str(), &at) != 0) return filename;
  return std::to_string(at.st_dev) + ":" + std::to_string(at.st_ino);
}

TurnsRegistry& registry() {
  static TurnsRegistry* all = new TurnsRegistry();  // never destroyed: connections may close at exit
  return *all;
}

}  // namespace datastore::detail
