#pragma once
// The inner parts of the logger: line layouts, outputs and the hooks that tests use to pin the
// clock and catch the output. Only the logger's own files and its tests include this.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "pkg/config/logger.h"

namespace config::logdetail {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// One entry as the layouts see it.
struct EntryView {
  LogLevel level;
  TimePoint time;
  std::string_view message;
  const std::vector<LogField>* fields;  // may be null
};

// The spdlog message that carries an entry to the sinks: spdlog's record plus our level (spdlog
// has no Panic/Fatal split) and the fields. Our layouts recognise it by its logger name.
struct Record : spdlog::details::log_msg {
  Record(const EntryView& entry);
  LogLevel severity;
  const std::vector<LogField>* fields;
};
EntryView ViewOf(const spdlog::details::log_msg& msg);

// Text forms.
void AppendSprint(std::string& out, std::initializer_list<LogArg> args);
void AppendSprintf(std::string& out, std::string_view format, std::initializer_list<LogArg> args);
void AppendJsonString(std::string& out, std::string_view text);

// The two line layouts; each appends one line with its newline.
void AppendJsonLine(std::string& out, const EntryView& entry);
void AppendTextLine(std::string& out, const EntryView& entry, TimePoint start, bool colours);

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// The coloured text layout; the seconds count from the program's start.
class TextFormatter final : public spdlog::formatter {
 public:
  explicit TextFormatter(bool colours) : colours_(colours) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  bool colours_;
};

// Writes whole lines to a stdio stream and flushes each one.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::FILE* stream_;
};

struct RotationOptions {
  std::string path;
  std::int64_t max_bytes = 10 * 1048576;
  std::int64_t max_backups = 0;   // 0 keeps all
  std::int64_t max_age_days = 0;  // 0 keeps them whatever their age
  bool compress = false;
};

// The log file: created with its folders on the first write, moved aside to a time-stamped name
// when a write would take it past max_bytes. Several processes may write one file: the first to
// find it full moves it aside under the folder's lock, and the others follow to the new file at
// their next line. A process that finds the lock taken writes on past the size and rotates later. Old backups are
// removed and the rest compressed by a worker of its own, after the first open and after every rotation, leaving alone
// a backup that a process still holds.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(RotationOptions options, Clock clock = {});
  ~RotatingFileSink() override;

  // Writes one whole line; throws std::runtime_error with the reason when it cannot.
  void Write(std::string_view line);
  // Blocks until the clean-up worker has nothing left to do.
  void WaitIdle();

  const RotationOptions& options() const noexcept { return options_; }

  // "<folder>/<stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>"
  static std::string BackupName(std::string_view path, TimePoint time);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void WriteLocked(std::string_view line);
  // Whether the path still names the open file, reading its size when it does.
  bool StillLive();
  // Opens the file, or the one another process moved it aside for, and moves it aside under the
  // log folder's lock when `length` more bytes would take it past max_bytes. A lock that another
  // process holds is not waited for while there is a file to write on: the rotation waits.
  void Settle(std::size_t length);
  // Opens the file at the path for appending, making it when missing; an errno on failure.
  int OpenLive();
  // Moves the file at the path aside and opens a new one.
  void Rotate();
  void CloseFile();
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  RotationOptions options_;
  Clock clock_;
  std::FILE* file_ = nullptr;
  std::int64_t size_ = 0;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  bool pending_ = false;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// The process-wide outputs, for tests.
using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;
void SetOutputs(SinkPtr main, std::vector<SinkPtr> hooks);
SinkPtr MainOutput();
std::vector<SinkPtr> HookOutputs();

// Test hooks: the clock that stamps entries (empty: the system clock), the start that the console
// counts seconds from, the stream that console outputs are created on (default standard output)
// and the stream that write failures are reported on (default standard error).
void SetClock(Clock clock);
void SetStartTime(TimePoint start);
TimePoint StartTime();
void SetConsoleStream(std::FILE* stream);
void SetErrorStream(std::FILE* stream);

}  // namespace config::logdetail
