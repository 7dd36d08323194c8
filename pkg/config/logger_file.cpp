// The rotating log file and its background clean-up (age, count, gzip).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "pkg/config/logger_internal.h"

namespace config::logdetail {

namespace fs = std::filesystem;

namespace {

// "error.log" -> {"error", ".log"}; the extension starts at the last dot.
std::pair<std::string, std::string> splitName(const std::string& filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string::npos) return {filename, ""};
  return {filename.substr(0, dot), filename.substr(dot)};
}

// Parses "2021-06-16T08-15-30.000" (UTC).
std::optional<TimePoint> parseStamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2), ms = num(20, 3);
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(ms);
}

std::string errnoText(int err) { return std::strerror(err); }

// Log files and their backups: the owner writes, its group reads.
constexpr mode_t kLogFileMode = 0640;

void report(const std::string& what) { std::fprintf(stderr, "log file clean-up: %s\n", what.c_str()); }

// Whether `fd` is a file that no process writes any more: each writer holds the file's shared
// lock while it has the file open. The exclusive lock taken here goes with `fd`.
bool letGo(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
  return true;
}

// Removes a backup unless a process still writes it: its lines would go to a file that is gone.
void removeBackup(const fs::path& backup) {
  const int fd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && !letGo(fd)) {
    ::close(fd);
    return;
  }
  std::error_code ec;
  fs::remove(backup, ec);
  if (fd >= 0) ::close(fd);
  if (ec) report("cannot remove " + backup.string() + ": " + ec.message());
}

// Compresses src into src.gz through a temporary file, then removes src; an interrupted run
// leaves src in place for the next one, and so does a process that still writes src.
void compressFile(const fs::path& src) {
  const std::string source = src.string();
  const std::string target = source + ".gz";
  const std::string temporary = target + ".tmp";
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) throw std::runtime_error("cannot open " + source + ": " + errnoText(errno));
  if (!letGo(::fileno(in))) {
    std::fclose(in);
    return;
  }
  // The backup gets the live file's mode (gzopen would create it readable by everybody).
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  gzFile out = fd < 0 ? nullptr : gzdopen(fd, "wb");
  if (out == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    std::fclose(in);
    throw std::runtime_error("cannot create " + temporary + ": " + errnoText(err));
  }
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  std::string failure;
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int code = 0;
      failure = "cannot compress into " + temporary + ": " + gzerror(out, &code);
      ok = false;
      break;
    }
    if (n < buf.size()) {
      if (std::ferror(in)) {
        failure = "cannot read " + source + ": " + errnoText(errno);
        ok = false;
      }
      break;
    }
  }
  std::fclose(in);
  if (gzclose(out) != Z_OK && ok) {
    failure = "cannot finish " + temporary;
    ok = false;
  }
  std::error_code ec;
  if (!ok) {
    fs::remove(temporary, ec);
    throw std::runtime_error(failure);
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    throw std::runtime_error("cannot rename " + temporary + ": " + ec.message());
  }
  fs::remove(src, ec);
  if (ec) throw std::runtime_error("cannot remove " + source + ": " + ec.message());
}

}  // namespace

RotatingFileSink::RotatingFileSink(RotationOptions options, Clock clock)
    : options_(std::move(options)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  set_formatter(std::make_unique<JsonFormatter>());
  worker_ = std::thread([this] { CleanupLoop(); });
}

RotatingFileSink::~RotatingFileSink() {
  {
    std::lock_guard lock(work_mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  worker_.join();
  CloseFile();
}

std::string RotatingFileSink::BackupName(std::string_view path, TimePoint time) {
  const fs::path p(path);
  const auto [stem, ext] = splitName(p.filename().string());
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto dayStart = floor<std::chrono::days>(ms);
  const year_month_day ymd(dayStart);
  const hh_mm_ss hms(ms - dayStart);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return (p.parent_path() / (stem + "-" + stamp + ext)).string();
}

void RotatingFileSink::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  WriteLocked(line);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  WriteLocked(std::string_view(buf.data(), buf.size()));
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

void RotatingFileSink::WriteLocked(std::string_view line) {
  const auto length = static_cast<std::int64_t>(line.size());
  if (length > options_.max_bytes) {
    throw std::runtime_error("write length " + std::to_string(length) + " exceeds maximum file size " +
                             std::to_string(options_.max_bytes));
  }
  // Other processes (the server and the jobs) write the same file, and whichever of them finds it
  // full moves it aside: a file that no longer stands at the path is left for the one that does,
  // and the size is the file's own, not what this process wrote.
  if (file_ == nullptr || !StillLive() || size_ + length > options_.max_bytes) Settle(line.size());
  // Straight to the descriptor (every line is flushed anyway), so that the reason is the failing
  // call's own and a line that did not fit is cut back out instead of left torn.
  const int fd = ::fileno(file_);
  std::size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (done != line.size()) {
    // Cut back only while the torn line is the last: another process may have written since.
    struct stat st {};
    const bool last =
        ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(size_ + static_cast<std::int64_t>(done));
    if (done > 0 && (!last || ::ftruncate(fd, static_cast<off_t>(size_)) != 0))
      size_ += static_cast<std::int64_t>(done);
    throw std::runtime_error("cannot write the log file " + options_.path + ": " + errnoText(err));
  }
  size_ += static_cast<std::int64_t>(done);
}

bool RotatingFileSink::StillLive() {
  struct stat at {};
  struct stat open {};
  if (::stat(options_.path.c_str(), &at) != 0 || ::fstat(::fileno(file_), &open) != 0) return false;
  if (at.st_dev != open.st_dev || at.st_ino != open.st_ino) return false;
  size_ = static_cast<std::int64_t>(open.st_size);
  return true;
}

namespace {

fs::path folderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

void makeFolder(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(folderOf(file), ec);
  if (ec) throw std::runtime_error("cannot create the log folder " + folderOf(file).string() + ": " + ec.message());
}

// The log folder's lock, held while a process moves the file aside, so that one process rotates
// it and the others find the new file. Without `wait`, a lock that another process holds is left
// to it: that process may be stopped (Ctrl-Z) or slow, and no line waits on another process.
class FolderLock {
 public:
  FolderLock(const fs::path& file, bool wait) {
    const fs::path folder = folderOf(file);
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the log folder " + folder.string() + ": " + errnoText(errno));
    while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (!wait && err == EWOULDBLOCK) return;
      throw std::runtime_error("cannot lock the log folder " + folder.string() + ": " + errnoText(err));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

void RotatingFileSink::Settle(std::size_t length) {
  const auto full = [&] { return size_ > 0 && size_ + static_cast<std::int64_t>(length) > options_.max_bytes; };
  bool opened = false;
  // Following another process to the file it made needs no lock: the file is opened for
  // appending and never truncated, whoever makes it.
  if (file_ != nullptr && !StillLive()) CloseFile();
  if (file_ == nullptr) {
    makeFolder(options_.path);
    opened = OpenLive() == 0;
  }
  if (file_ == nullptr || full()) {
    // Only a process with no file to write on waits for the lock; one that has a file writes on
    // to it past its size and tries again at its next line.
    const FolderLock lock(options_.path, file_ == nullptr);
    if (lock.held()) {
      // Another process may have moved the file aside since the look above.
      if (file_ != nullptr && !StillLive()) CloseFile();
      if (file_ == nullptr) {
        // The old file cannot be appended to: move it aside and start afresh.
        if (OpenLive() != 0) Rotate();
        opened = true;
      }
      if (full()) {
        Rotate();
        opened = true;
      }
    }
  }
  // After the first open, a rotation, or the move to another process's new file, which frees
  // the old one for the clean-up.
  if (opened) RequestCleanup();
}

int RotatingFileSink::OpenLive() {
  for (int attempt = 0;; ++attempt) {
    // Never truncated: a file that another process made a moment ago keeps its lines.
    const int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    if (fd < 0) return errno;
    std::FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    // Held while the file is open, so that the clean-up leaves a moved file alone until every
    // process writing it has let go. A file moved aside between the open and the lock (another
    // process rotating it) may be in the clean-up's hands already: on to the one at the path.
    const bool shared = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    file_ = f;
    if (shared && StillLive()) return 0;
    if (attempt == 10) {
      struct stat st {};
      size_ = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
      return 0;
    }
    CloseFile();
  }
}

void RotatingFileSink::Rotate() {
  CloseFile();
  std::error_code ec;
  if (fs::exists(options_.path, ec)) {
    // Never overwrite an earlier backup: two rotations within one millisecond move the stamp on.
    TimePoint when = clock_();
    std::string backup = BackupName(options_.path, when);
    for (int i = 0; i < 1000 && (fs::exists(backup, ec) || fs::exists(backup + ".gz", ec)); ++i) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(options_.path, when);
    }
    fs::rename(options_.path, backup, ec);
    if (ec) throw std::runtime_error("cannot rename the log file " + options_.path + ": " + ec.message());
  }
  if (const int err = OpenLive(); err != 0)
    throw std::runtime_error("cannot open the log file " + options_.path + ": " + errnoText(err));
}

void RotatingFileSink::CloseFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void RotatingFileSink::RequestCleanup() {
  {
    std::lock_guard lock(work_mu_);
    pending_ = true;
  }
  work_cv_.notify_all();
}

void RotatingFileSink::WaitIdle() {
  std::unique_lock lock(work_mu_);
  work_cv_.wait(lock, [this] { return !pending_ && !busy_; });
}

void RotatingFileSink::CleanupLoop() {
  std::unique_lock lock(work_mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return pending_ || stop_; });
    if (!pending_) break;
    pending_ = false;
    busy_ = true;
    lock.unlock();
    try {
      CleanupOnce();
    } catch (const std::exception& e) {
      report(e.what());
    }
    lock.lock();
    busy_ = false;
    work_cv_.notify_all();
  }
}

void RotatingFileSink::CleanupOnce() {
  const fs::path live(options_.path);
  const std::string liveName = live.filename().string();
  const auto [stem, ext] = splitName(liveName);
  const std::string prefix = stem + "-";
  const fs::path folder = live.has_parent_path() ? live.parent_path() : fs::path(".");

  struct Backup {
    fs::path path;
    std::string base;  // name without ".gz": a file and its compressed copy count once
    TimePoint time;
    bool compressed;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;  // nothing written yet
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name == liveName || !name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    bool compressed = false;
    if (rest.ends_with(ext + ".gz")) {
      compressed = true;
      rest.remove_suffix(ext.size() + 3);
    } else if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    const auto time = parseStamp(rest);
    if (!time) continue;
    backups.push_back({it->path(), compressed ? name.substr(0, name.size() - 3) : name, *time, compressed});
  }
  if (ec) throw std::runtime_error("cannot read the log folder " + folder.string() + ": " + ec.message());

  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time != b.time ? a.time > b.time : a.path > b.path; });

  std::vector<const Backup*> keep;
  std::vector<const Backup*> remove;
  std::set<std::string> kept;
  const std::int64_t ageDays = std::min<std::int64_t>(options_.max_age_days, 3650000);
  const TimePoint cutoff = clock_() - std::chrono::hours(24) * ageDays;
  for (const Backup& b : backups) {
    bool drop = false;
    if (options_.max_backups > 0) {
      if (kept.contains(b.base) || kept.size() < static_cast<std::size_t>(options_.max_backups)) {
        kept.insert(b.base);
      } else {
        drop = true;
      }
    }
    if (options_.max_age_days > 0 && b.time < cutoff) drop = true;
    (drop ? remove : keep).push_back(&b);
  }

  for (const Backup* b : remove) removeBackup(b->path);
  if (!options_.compress) return;
  for (const Backup* b : keep) {
    if (b->compressed) continue;
    try {
      compressFile(b->path);
    } catch (const std::exception& e) {
      report(e.what());
    }
  }
}

}  // namespace config::logdetail
