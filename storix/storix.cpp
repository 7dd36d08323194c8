/*
 * Makes a file hold exactly the given bytes and writes only when it has to. Save first tries an
 * exclusive create; if the path exists, it compares the contents and on a match adjusts no more
 * than the mode. Otherwise it truncates the file, or removes and recreates it when truncating is
 * not permitted. Either way the empty file gets its mode, then its bytes, and is removed if one of
 * these steps fails.
 */
#include "storix/storix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/config/logger.h"

namespace storix {
namespace {

// Bytes asked for per read while comparing; with full reads, 200000 bytes take three blocks and a
// rest of 3392.
constexpr std::size_t kBlock = 65536;

// Has to be called right after the failing call, since a later close or log call may overwrite
// errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

std::unexpected<Error> fail(std::string text, std::error_code code) {
  return std::unexpected(Error{std::move(text), code});
}

// Tries again when a signal interrupts the open. On failure errno is still that of the last
// attempt, which Save uses to choose its next step. The mode counts only when flags contain
// O_CREAT.
int openRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whatever prevents the comparison counts as a difference, so Save goes on to rewrite the file and
// reports an error only if that fails too. Sizes are compared first, which spares reading a file
// that cannot match.
bool sameContent(const std::string& path, std::string_view data) {
  int fd = openRetrying(path, O_RDONLY, 0);
  if (fd < 0) {
    config::log.Debugf("Unable to open existing file at %s for reading: %s", path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool equal = true;
  if (::fstat(fd, &st) != 0) {
    config::log.Debugf("Unable to stat file %s", path);
    equal = false;
  } else if (static_cast<std::size_t>(st.st_size) != data.size()) {
    equal = false;
  } else {
    std::vector<char> block(kBlock);
    std::size_t offset = 0;
    while (true) {
      ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        config::log.Debugf("Error reading %s for comparison: %s", path, std::strerror(errno));
        equal = false;
        break;
      }
      if (n == 0) {
        // The file may have shrunk since fstat; equal only when every byte was seen.
        equal = offset == data.size();
        break;
      }
      auto got = static_cast<std::size_t>(n);
      // The length test has to come first: if the file grew after fstat, memcmp would otherwise
      // run past the end of data. With 6 bytes of data and 8 read, it stops at 8 > 6.
      if (offset + got > data.size() || std::memcmp(block.data(), data.data() + offset, got) != 0) {
        equal = false;
        break;
      }
      offset += got;
    }
  }
  ::close(fd);
  return equal;
}

// Used when the content already matches, so a failed chmod is logged and not returned. The mask
// 07777 includes the setuid, setgid and sticky bits in the comparison.
void bringMode(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == mode) return;
  config::log.Debugf("Chmodding %v", path);
  if (::chmod(path.c_str(), mode) != 0) {
    config::log.Debugf("Warning - unable to chmod %v: %v", path, std::strerror(errno));
  }
}

// The mode given to open() is reduced by the umask, and an existing file keeps its own bits;
// both are set to exactly `mode` before any byte is written.
Result<void> setMode(int fd, mode_t mode) {
  struct stat st {};
  // A failed fstat is no error in itself; fchmod is then tried and its result decides.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode) return {};
  if (::fchmod(fd, mode) != 0) {
    auto code = lastError();
    return fail("cannot set permission bits: " + code.message(), code);
  }
  return {};
}

// One write may take fewer bytes than offered, so the loop resumes at done: if 4 of 10 bytes went
// in, the next call offers the remaining 6. Empty data makes no call and succeeds.
Result<void> writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto code = lastError();
      return fail(code.message(), code);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> Save(const std::string& path, std::string_view data, mode_t mode) {
  config::log.Debugf("Attempting to open %v for creating, but only if it doesn't already exist", path);
  // With O_EXCL, checking for the file and creating it are one step, so another process cannot
  // slip in between.
  int fd = openRetrying(path, O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    if (errno != EEXIST) {
      auto code = lastError();
      return fail("Unexpected error opening " + path + ": " + code.message(), code);
    }
    config::log.Debugf("%s already exists, check to make sure contents is the same", path);
    if (sameContent(path, data)) {
      config::log.Debugf("Data in %s matches expected, using existing", path);
      bringMode(path, mode);
      return {};
    }
    config::log.Debugf("Data in %s doesn't match expected, truncating file", path);
    // O_CREAT stays in the flags in case the file disappeared after the comparison.
    fd = openRetrying(path, O_RDWR | O_CREAT | O_TRUNC, mode);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      config::log.Debugf("Permission denied truncating file %v, try to remove", path);
      // Removing a file depends on the rights to its folder, not on the file's own write bit, so
      // this can work where opening failed. The file made next is a new one; other hard links keep
      // the old content.
      if (::unlink(path.c_str()) != 0) {
        auto code = lastError();
        return fail("Unable to remove file " + path + ": " + code.message(), code);
      }
      fd = openRetrying(path, O_RDWR | O_CREAT | O_TRUNC, mode);
    }
    if (fd < 0) {
      auto code = lastError();
      return fail("Unable to truncate " + path + ": " + code.message(), code);
    }
  }

  config::log.Debugf("Created new file at %s, writing data", path);
  Result<void> written = setMode(fd, mode);
  if (written) written = writeAll(fd, data);
  if (!written) {
    ::close(fd);
    // A partly written file is removed, so that a later reader does not take it for a complete
    // one.
    if (::unlink(path.c_str()) != 0) config::log.Debugf("Unable to remove file: %v", std::strerror(errno));
    return fail("Unable to write to file at " + path + ": " + written.error().text, written.error().code);
  }
  if (::fsync(fd) != 0) config::log.Debugf("Unable to sync file: %v", std::strerror(errno));
  if (::close(fd) != 0) config::log.Debugf("Unable to close file: %v", std::strerror(errno));
  config::log.Debug("File saved");
  return {};
}

}  // namespace storix
