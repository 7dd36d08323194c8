#include "pkg/sap/sap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "datastore/erpfile.h"
#include "datastore/store.h"

namespace sap {
namespace {

using datastore::ErrorKind;
using datastore::fail;
using Rurove::model::Log;

constexpr std::size_t kFields = 49;

std::string errnoText(std::string_view op) {
  return std::string(op) + " " + std::string(kFileName) + ": " + std::strerror(errno);
}

// The last `width` bytes of `text`, spaces in front up to `width`.
std::string fit(std::string_view text, int width) {
  const auto n = static_cast<std::size_t>(width);
  if (text.size() >= n) return std::string(text.substr(text.size() - n));
  std::string out(n - text.size(), ' ');
  out += text;
  return out;
}

struct Stamp {
  std::string date;  // yyyymmdd
  std::string time;  // hhmmss
};

datastore::Result<Stamp> stamp(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return fail(ErrorKind::Conversion, "timestamp is missing");
  if (ts->nanos() < 0 || ts->nanos() > 999999999)
    return fail(ErrorKind::Conversion,
                "timestamp has nanoseconds " + std::to_string(ts->nanos()) + ", outside 0 to 999999999");
  // The store's text form, "YYYY-MM-DD HH:MM:SS", without its separators. A time outside years
  // 1 to 9999 has none; its text says so, and here it is a conversion error.
  auto text = datastore::FormatDateTime(datastore::DateTime{std::chrono::seconds{ts->seconds()}});
  if (!text) return fail(ErrorKind::Conversion, std::move(text.error().text));
  const std::string& f = *text;
  return Stamp{{f[0], f[1], f[2], f[3], f[5], f[6], f[8], f[9]}, {f[11], f[12], f[14], f[15], f[17], f[18]}};
}

bool qualifies(const Log& l) {
  const auto type = l.type();
  if (type != Rurove::model::ATTENDANCE && type != Rurove::model::ATTENDANCE_ACCESS) return false;
  // Access denied and its variants are no attendance.
  return (static_cast<std::uint32_t>(l.event()) & 0xFF00u) != 0x1900u;
}

std::function<void(const Step&)>& stepHook() {
  static std::function<void(const Step&)> hook;
  return hook;
}

void reach(std::string_view name, off_t start, std::size_t bytes) {
  if (stepHook()) stepHook()(Step{name, start, bytes});
}

struct OpenFile {
  int fd = -1;
};

// Opens the file for appending, creating it when absent, and takes its lock: held until the
// descriptor closes, so two exports never interleave their appends or cut-backs.
datastore::Result<OpenFile> openFile() {
  const std::string name(kFileName);
  // Append only, never truncate: a file that appeared meanwhile keeps its lines. The ERP side,
  // in the file's group, empties it once it has read the lines, so a file this call creates is
  // 0660 whatever the process's umask; one that exists keeps the mode it has.
  int fd = -1;
  bool created = false;
  for (int attempt = 0; fd < 0 && attempt < 2; ++attempt) {
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      // Gone again before this open: the next attempt creates it.
      fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 && errno != ENOENT) return fail(ErrorKind::Other, "can't open file: " + errnoText("open"));
    } else {
      return fail(ErrorKind::Other, "can't create file: " + errnoText("open"));
    }
  }
  if (fd < 0) return fail(ErrorKind::Other, "can't open file: " + errnoText("open"));
  if (created && ::fchmod(fd, 0660) != 0) {
    const std::string cause = errnoText("chmod");
    ::close(fd);
    return fail(ErrorKind::Other, "can't create file: " + cause);
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return OpenFile{fd};
}

// Appends the whole of `text` and syncs it; `size` is the file's size after it. A failed write
// is cut back out, so no broken line stays behind.
datastore::Status appendText(int fd, std::string_view text, off_t* size) {
  struct stat st {};
  off_t offset = 0;
  if (::fstat(fd, &st) == 0) offset = st.st_size;
  auto failed = [&](std::string cause) {
    if (::ftruncate(fd, offset) != 0) cause += " (the file could not be cut back)";
    return fail(ErrorKind::Other, "can't write string: " + cause);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errnoText("write"));
    }
    done += static_cast<std::size_t>(n);
  }
  // The lines must outlive a crash right after the caller commits what they stand for.
  if (!text.empty() && ::fsync(fd) != 0) return failed(errnoText("sync"));
  *size = offset + static_cast<off_t>(text.size());
  return {};
}

}  // namespace

std::string StrPad(std::string_view input, int width, std::string_view pad, std::string_view mode) {
  if (width < 0 || input.size() >= static_cast<std::size_t>(width)) return std::string(input);
  // An empty pad cannot fill anything.
  if (pad.empty()) return std::string(input);
  const auto n = static_cast<std::size_t>(width);
  const double p = static_cast<double>(pad.size());
  auto repeat = [&](std::size_t times) {
    std::string out;
    out.reserve(pad.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += pad;
    return out;
  };
  const auto r = static_cast<std::size_t>(std::ceil(1.0 + (static_cast<double>(width) - p) / p));
  if (mode == "RIGHT") return (std::string(input) + repeat(r)).substr(0, n);
  if (mode == "LEFT") {
    const std::string all = repeat(r) + std::string(input);
    return all.substr(all.size() - n);
  }
  if (mode == "BOTH") {
    const double h = static_cast<double>(n - input.size()) / 2.0;
    const std::string padding = repeat(static_cast<std::size_t>(std::ceil(h / p)));
    return padding.substr(0, static_cast<std::size_t>(std::floor(h))) + std::string(input) +
           padding.substr(0, static_cast<std::size_t>(std::ceil(h)));
  }
  return "";
}

datastore::Result<std::string> Lines(datastore::Executor& db, const std::vector<Log>& logs,
                                     std::vector<std::uint32_t>* written) {
  // Nothing to look up when no log can give a line (a run with nothing new).
  if (std::none_of(logs.begin(), logs.end(), qualifies)) return std::string();
  // Only the persons and work codes these logs name, so that a call costs what its logs do
  // whatever the store holds. A punch whose person or work code could not be looked up would be
  // left out for good, so a failed read stops the call.
  std::vector<std::uint32_t> entities, numbers;
  for (const Log& l : logs) {
    if (!qualifies(l)) continue;
    entities.push_back(l.entity());
    numbers.push_back(l.workcode());
  }
  auto persons = datastore::GetErpPersonCodes(db, entities);
  if (!persons) return datastore::WrapError(persons, "can't read users");
  auto workcodes = datastore::GetWorkcodeCodes(db, numbers);
  if (!workcodes) return datastore::WrapError(workcodes, "can't read workcodes");

  std::string text;
  std::array<std::string, kFields> record;
  for (const Log& l : logs) {
    if (!qualifies(l)) continue;
    const auto person = persons->find(l.entity());
    if (person == persons->end()) continue;
    const auto workcode = workcodes->find(l.workcode());
    if (workcode == workcodes->end()) continue;

    auto parse_text = [&] { return "parse time for log id: " + std::to_string(l.id()); };
    auto ts = stamp(l.has_ts() ? &l.ts() : nullptr);
    if (!ts) return datastore::WrapError(ts, parse_text());
    auto created = stamp(l.has_created_at() ? &l.created_at() : nullptr);
    if (!created) return datastore::WrapError(created, parse_text());

    record.fill("");
    record[0] = "Rurove";
    record[1] = fit(person->second, 8);
    record[2] = record[1];
    record[3] = ts->date;
    record[4] = ts->time;
    record[5] = created->date;
    record[6] = created->time;
    record[7] = "P01";
    record[8] = fit(l.device(), 4);
    record[9] = fit(workcode->second, 4);
    record[47] = "0";
    for (std::size_t i = 0; i < kFields; ++i) {
      if (i > 0) text += '|';
      text += record[i];
    }
    text += '\n';
    if (written != nullptr && l.id() != 0) written->push_back(l.id());
  }
  return text;
}

namespace {

// The column of an ERP key kind, and whether it holds numbers.
struct KeyColumn {
  std::string_view name;
  bool number;
};
KeyColumn key_column(std::string_view kind) {
  if (kind == "person") return {"entity", true};
  if (kind == "device") return {"device", false};
  return {"workcode", true};
}

// As many codes a statement as both dialects bind at ease.
constexpr std::size_t kCodesAtOnce = 1000;

}  // namespace

std::string LogIdsNamingSql(std::string_view kind, std::size_t n) {
  std::string sql = "SELECT id FROM log WHERE ";
  sql += key_column(kind).name;
  sql += " IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ") AND id > ? AND id <= ?";
  return sql;
}

datastore::Result<std::vector<std::uint32_t>> LogIdsNaming(datastore::Executor& db, std::string_view kind,
                                                           std::span<const std::string> codes, std::uint32_t after,
                                                           std::uint32_t upto) {
  const KeyColumn column = key_column(kind);
  std::vector<datastore::Value> values;
  for (const std::string& code : codes) {
    if (!column.number) {
      values.emplace_back(code);
      continue;
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
    if (ec == std::errc() && end == code.data() + code.size()) values.emplace_back(n);
  }
  std::vector<std::uint32_t> ids;
  for (std::size_t first = 0; first < values.size(); first += kCodesAtOnce) {
    const std::size_t n = std::min(kCodesAtOnce, values.size() - first);
    std::vector<datastore::Value> args(values.begin() + static_cast<std::ptrdiff_t>(first),
                                       values.begin() + static_cast<std::ptrdiff_t>(first + n));
    args.emplace_back(after);
    args.emplace_back(upto);
    auto read = db.Each(LogIdsNamingSql(kind, n), args, [&](datastore::Row& row) -> datastore::Status {
      auto id = row.required<std::int64_t>("id");
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(static_cast<std::uint32_t>(*id));
      return {};
    });
    if (!read) return datastore::WrapError(read, "cannot get the logs of the new records");
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

datastore::Status SetLogs(datastore::Executor& db, const std::vector<Log>& logs) {
  // The lines first: a log that cannot be written leaves the file untouched.
  std::vector<std::uint32_t> written;
  auto text = Lines(db, logs, &written);
  if (!text) return std::unexpected(std::move(text.error()));
  auto file = Export::Open(db);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto appended = file->Append(*text); !appended) return appended;
  return file->Confirm(db, written);
}

datastore::Result<std::size_t> SetNewLogs(datastore::Pool& pool, const std::vector<Log>& logs,
                                          std::optional<std::uint32_t> through,
                                          const std::function<datastore::Status(datastore::Executor&)>& also) {
  // The file's lock first: what was written is read and added to under it, so two runs at once
  // never write one log twice.
  auto file = Export::Open(pool);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::uint32_t> ids;
  for (const Log& l : logs)
    if (l.id() != 0) ids.push_back(l.id());
  auto done = datastore::GetErpFileLogs(pool, kFileName, ids);
  if (!done) return std::unexpected(std::move(done.error()));
  std::vector<Log> fresh;
  for (const Log& l : logs)
    if (!done->contains(l.id())) fresh.push_back(l);
  std::vector<std::uint32_t> written;
  auto text = Lines(pool, fresh, &written);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto exported = file->Write(pool,
                                  [&](datastore::Executor& tx, std::string& lines, std::vector<std::uint32_t>& noted) {
                                    if (through) {
                                      if (auto moved = datastore::SetErpCursorLog(tx, kFileName, *through); !moved)
                                        return moved;
                                    }
                                    if (also) {
                                      if (auto added = also(tx); !added) return added;
                                    }
                                    lines = *text;
                                    noted = written;
                                    return datastore::Status{};
                                  });
      !exported)
    return std::unexpected(exported.error());
  return static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
}

datastore::Status SetLogs(const std::shared_ptr<datastore::Store>& store, const std::vector<Log>& logs) {
  if (!store) return fail(ErrorKind::Other, std::string(datastore::kNotInstantiated));
  return SetLogs(store->db(), logs);
}

datastore::Status SaveLogs(std::string_view text) {
  auto file = openFile();
  if (!file) return std::unexpected(std::move(file.error()));
  off_t size = 0;
  auto written = appendText(file->fd, text, &size);
  ::close(file->fd);
  return written;
}

datastore::Result<Export> Export::Open(datastore::Executor& pool) {
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::absolute(std::string(kFileName), ec);
  if (ec) return fail(ErrorKind::Other, "can't open file: " + std::string(kFileName) + ": " + ec.message());
  auto file = openFile();
  if (!file) return std::unexpected(std::move(file.error()));
  Export e;
  e.fd_ = file->fd;
  e.path_ = where.string();
  struct stat st {};
  if (::fstat(e.fd_, &st) != 0) return fail(ErrorKind::Other, "can't open file: " + errnoText("stat"));
  e.identity_ = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                std::to_string(static_cast<std::uint64_t>(st.st_ino));
  e.start_ = st.st_size;

  auto mark = datastore::GetErpFileMark(pool, e.path_);
  if (!mark) return std::unexpected(std::move(mark.error()));
  // Only an unconfirmed append of this very file is ours to cut; a file that was replaced, or
  // emptied below the mark, holds nothing of it any more.
  if (*mark && (*mark)->pending && (*mark)->identity == e.identity_ && (*mark)->length < e.start_) {
    if (::ftruncate(e.fd_, (*mark)->length) != 0 || ::fsync(e.fd_) != 0)
      return fail(ErrorKind::Other, "can't cut back an unconfirmed append: " + errnoText("truncate"));
    e.cut_ = e.start_ - (*mark)->length;
    e.start_ = (*mark)->length;
  }
  const datastore::ErpFileMark noted{e.identity_, e.start_, true};
  if (!*mark || **mark != noted) {
    if (auto written = datastore::SetErpFileMark(pool, e.path_, noted); !written)
      return std::unexpected(std::move(written.error()));
  }
  reach("noted", e.start_, 0);
  return e;
}

Export::Export(Export&& other) noexcept { *this = std::move(other); }

Export& Export::operator=(Export&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    identity_ = std::move(other.identity_);
    start_ = other.start_;
    bytes_ = other.bytes_;
    cut_ = other.cut_;
  }
  return *this;
}

// Closing the descriptor releases the lock.
Export::~Export() {
  if (fd_ >= 0) ::close(fd_);
}

datastore::Status Export::Append(std::string_view text) {
  off_t size = 0;
  if (auto written = appendText(fd_, text, &size); !written) return written;
  start_ = size - static_cast<off_t>(text.size());
  bytes_ = text.size();
  reach("appended", start_, bytes_);
  return {};
}

datastore::Status Export::Confirm(datastore::Executor& tx, std::span<const std::uint32_t> logs) {
  const datastore::ErpFileMark confirmed{identity_, start_ + static_cast<off_t>(bytes_), false};
  if (auto written = datastore::SetErpFileMark(tx, path_, confirmed); !written) return written;
  if (auto noted = datastore::AddErpFileLogs(tx, kFileName, logs); !noted) return noted;
  reach("confirmed", start_, bytes_);
  return {};
}

datastore::Status Export::Write(datastore::Executor& db, const StoreLines& store) {
  datastore::Status s = db.Write(
      [&](datastore::Executor& tx) -> datastore::Status {
        if (auto undone = TakeBack(); !undone) return undone;
        std::string text;
        std::vector<std::uint32_t> logs;
        if (auto stored = store(tx, text, logs); !stored) return stored;
        if (auto appended = Append(text); !appended) return appended;
        return Confirm(tx, logs);
      },
      "cannot start transaction", "cannot commit transaction");
  if (s) return {};
  // Without the commit the lines stand for nothing the store has.
  datastore::Error e = std::move(s.error());
  if (auto undone = TakeBack(); !undone) e.text += "; " + undone.error().text;
  return fail(std::move(e));
}

datastore::Status Export::TakeBack() {
  if (bytes_ == 0) return {};
  if (::ftruncate(fd_, start_) != 0 || ::fsync(fd_) != 0)
    return fail(ErrorKind::Other, "can't take the lines back: " + errnoText("truncate"));
  bytes_ = 0;
  return {};
}

void SetStepHook(std::function<void(const Step&)> hook) { stepHook() = std::move(hook); }

}  // namespace sap
