/*
 * Writes bytes to a file under a root folder, creating missing folders on the way, and returns the
 * path relative to the root. The path is first split and checked as text, then walked one folder
 * at a time through open descriptors, each owned by an Fd. The content goes to a temporary file
 * beside the target, which is renamed over it only when complete, so a reader sees the old file or
 * the new one.
 */
#include "rurivuruz/sim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "rurivuruz/sim/failure.h"

namespace sim {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Swaps instead of closing: the old descriptor moves into the source and is closed when that is
  // destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void Denied(const std::string& text) { throw Failure(Code::kPermissionDenied, text); }
[[noreturn]] void Io(const std::string& what, const std::string& name) {
  // Reads errno as it stands, so callers that clean up first must save and restore it.
  throw Failure(Code::kInternal, "cannot " + what + " " + name + ": " + std::strerror(errno));
}

}  // namespace

std::filesystem::path WriteFileInside(const std::filesystem::path& root, const std::string& relative,
                                      const std::string& bytes) {
  if (relative.empty()) throw Failure(Code::kInvalidArgument, "path is required");
  // The system calls take C strings and would stop at the NUL, acting on a shorter path than the
  // one checked.
  if (relative.find('\0') != std::string::npos) throw Failure(Code::kInvalidArgument, "path holds a NUL character");
  const std::filesystem::path p(relative);
  if (p.has_root_path())
    Denied("path " + relative + " is not inside the simulator's files folder: it must be relative");
  std::vector<std::string> steps;
  // Empty and "." parts drop out: "a/./b/c.txt" gives a, b and c.txt.
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") Denied("path " + relative + " is not inside the simulator's files folder: it climbs out with ..");
    steps.push_back(s);
  }
  if (steps.empty() || relative.back() == '/')
    throw Failure(Code::kInvalidArgument, "path " + relative + " names a folder");

  std::error_code ec;
  // The error code is ignored because the open that follows fails, and reports, if the folder is
  // not there.
  std::filesystem::create_directories(root, ec);
  // Each step is opened relative to the one before and never through a link, so no rename or
  // link made meanwhile can lead the write outside root.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) Io("open", root.string());
  std::filesystem::path written;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const std::string& step = steps[i];
    // A step that already exists is fine here; the open below finds out whether it is a folder.
    if (::mkdirat(dir.get(), step.c_str(), 0700) != 0 && errno != EEXIST) Io("create folder", step);
    Fd next(::openat(dir.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        // The errno of the open does not settle whether a link or a plain file stood in the way,
        // so the entry itself is looked at to choose the message.
        struct stat st;
        if (::fstatat(dir.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          Denied("path " + relative + " leads through the symbolic link " + (written / step).string());
        }
        throw Failure(Code::kInvalidArgument,
                      "path " + relative + ": " + (written / step).string() + " is not a folder");
      }
      Io("open folder", step);
    }
    dir = std::move(next);
    written /= step;
  }
  const std::string& name = steps.back();
  written /= name;
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    throw Failure(Code::kInvalidArgument, "path " + relative + " names a folder");
  }
  std::random_device rd;
  const std::string temp = "." + name + ".tmp" + std::to_string(rd());
  // O_EXCL refuses a name already taken, so another file is never overwritten.
  Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) Io("create", temp);
  const char* at = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked: if 4 of 10 are written, the next round starts at
    // the fifth with 6 left.
    ssize_t n = ::write(out.get(), at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::unlinkat(dir.get(), temp.c_str(), 0);
      errno = saved;
      Io("write", written.string());
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  // Synced before the rename, so the final name does not come to stand for data not yet on disk. A
  // link under that name is itself replaced, not followed.
  if (::fsync(out.get()) != 0 || ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    int saved = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    errno = saved;
    Io("write", written.string());
  }
  return written;
}

}  // namespace sim
