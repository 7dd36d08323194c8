#include "pkg/sap/sap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "Rurove/model/query.pb.h"
#include "datastore/store.h"
#include "datastore/user.h"
#include "datastore/workcode.h"

namespace sap {
namespace {

using datastore::ErrorKind;
using datastore::fail;
using Rurove::model::Log;

constexpr std::size_t kFields = 49;
// Everything: the lookups are whole tables.
constexpr std::uint32_t kAll = 99999999;

// The bounds of a time stamp that has a four-digit year.
constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01 00:00:00 UTC
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31 23:59:59 UTC

std::string errnoText(std::string_view op) {
  return std::string(op) + " " + std::string(kFileName) + ": " + std::strerror(errno);
}

// The last `width` bytes of `text`, spaces in front up to `width`.
std::string fit(std::string_view text, int width) {
  if (text.size() > static_cast<std::size_t>(width)) text = text.substr(text.size() - static_cast<std::size_t>(width));
  return StrPad(text, width, " ", "LEFT");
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
  if (ts->seconds() < kMinSeconds || ts->seconds() > kMaxSeconds)
    return fail(ErrorKind::Conversion,
                "timestamp " + std::to_string(ts->seconds()) + " (seconds since 1970) is outside years 1 to 9999");
  const std::chrono::sys_seconds t{std::chrono::seconds{ts->seconds()}};
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  std::array<char, 16> buf{};
  Stamp s;
  std::snprintf(buf.data(), buf.size(), "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  s.date = buf.data();
  std::snprintf(buf.data(), buf.size(), "%02d%02d%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  s.time = buf.data();
  return s;
}

bool qualifies(const Log& l) {
  const auto type = l.type();
  if (type != Rurove::model::ATTENDANCE && type != Rurove::model::ATTENDANCE_ACCESS) return false;
  // Access denied and its variants are no attendance.
  return (static_cast<std::uint32_t>(l.event()) & 0xFF00u) != 0x1900u;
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

datastore::Status SetLogs(datastore::Executor& db, const std::vector<Log>& logs, Appended* appended) {
  Rurove::model::Query all;
  all.set_limit(kAll);

  // A punch whose person or work code could not be looked up would be left out for good, so a
  // failed read stops the call.
  auto users = datastore::GetUsers(db, all);
  if (!users) return datastore::WrapError(users, "can't read users");
  std::unordered_map<std::uint32_t, std::string> persons;
  for (const auto& u : users->data)
    if (u.sync() == Rurove::model::SYNC_SAP) persons[u.number()] = u.code();

  auto codes = datastore::GetWorkcodes(db, all);
  if (!codes) return datastore::WrapError(codes, "can't read workcodes");
  std::unordered_map<std::uint32_t, std::string> workcodes;
  for (const auto& w : codes->data) workcodes[w.number()] = w.code();

  std::string text;
  std::array<std::string, kFields> record;
  for (const Log& l : logs) {
    if (!qualifies(l)) continue;
    const auto person = persons.find(l.entity());
    if (person == persons.end()) continue;
    const auto workcode = workcodes.find(l.workcode());
    if (workcode == workcodes.end()) continue;

    const std::string parse_text = "parse time for log id: " + std::to_string(l.id());
    auto ts = stamp(l.has_ts() ? &l.ts() : nullptr);
    if (!ts) return datastore::WrapError(ts, parse_text);
    auto created = stamp(l.has_created_at() ? &l.created_at() : nullptr);
    if (!created) return datastore::WrapError(created, parse_text);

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
  }
  return SaveLogs(text, appended);
}

datastore::Status SetLogs(const std::shared_ptr<datastore::Store>& store, const std::vector<Log>& logs) {
  if (!store) return fail(ErrorKind::Other, std::string(datastore::kNotInstantiated));
  return SetLogs(store->db(), logs);
}

datastore::Status SaveLogs(std::string_view text, Appended* appended) {
  const std::string name(kFileName);
  struct stat st {};
  const bool absent = ::stat(name.c_str(), &st) != 0 && errno == ENOENT;
  // Append only, never truncate: a file that appeared since the check keeps its lines.
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0)
    return fail(ErrorKind::Other,
                std::string(absent ? "can't create file" : "can't open file") + ": " + errnoText("open"));

  // Held until close: another import appending at the same time cannot slip its lines in
  // between this one's offset and a cut-back.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  off_t offset = 0;
  if (::fstat(fd, &st) == 0) offset = st.st_size;
  auto failed = [&](std::string cause) {
    // A part of the text would be a broken line in the file: cut it off again.
    if (::ftruncate(fd, offset) != 0) cause += " (the file could not be cut back)";
    ::close(fd);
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
  ::close(fd);
  if (appended) *appended = Appended{offset, text.size()};
  return {};
}

datastore::Status UndoSave(const Appended& appended) {
  if (appended.bytes == 0) return {};
  const std::string name(kFileName);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Other, "can't open file: " + errnoText("open"));
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  datastore::Status result;
  if (::fstat(fd, &st) != 0) {
    result = fail(ErrorKind::Other, "can't take the lines back: " + errnoText("stat"));
  } else if (st.st_size != appended.offset + static_cast<off_t>(appended.bytes)) {
    result = fail(ErrorKind::Other, "can't take the lines back: " + name + " was written to since");
  } else if (::ftruncate(fd, appended.offset) != 0 || ::fsync(fd) != 0) {
    result = fail(ErrorKind::Other, "can't take the lines back: " + errnoText("truncate"));
  }
  ::close(fd);
  return result;
}

}  // namespace sap
