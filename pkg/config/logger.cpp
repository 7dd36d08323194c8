// The process-wide logger: threshold, outputs, and its set-up from the [log] section.

#include "pkg/config/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "internal/pkg/text/text.h"
#include "pkg/config/logger_internal.h"
#include "pkg/config/summary.h"

namespace config {

namespace logdetail {

// Before InitLogger runs (static initialisers of other files) the logger writes Info and above.
std::atomic<std::uint8_t> threshold{static_cast<std::uint8_t>(LogLevel::Info)};

namespace {

// The text layout on `stream`, coloured only on a terminal: a file or a pipe gets no escapes.
SinkPtr textSink(std::FILE* stream) {
  auto sink = std::make_shared<StreamSink>(stream);
  sink->set_formatter(std::make_unique<TextFormatter>(::isatty(::fileno(stream)) == 1));
  return sink;
}

struct Outputs {
  SinkPtr main;
  std::vector<SinkPtr> hooks;
  bool console = false;  // main is the console
};

struct Core {
  std::mutex mu;
  std::shared_ptr<const Outputs> outputs;
  Clock clock;
  std::FILE* console = stdout;
  std::FILE* errors = stderr;

  Core() {
    // The library default: plain text on standard error.
    outputs = std::make_shared<const Outputs>(Outputs{textSink(stderr), {}});
  }
};

// Never destroyed: other threads may still log while the process exits.
Core& core() {
  static Core* c = new Core();
  return *c;
}

std::atomic<TimePoint::rep>& startRep() {
  static std::atomic<TimePoint::rep> start{std::chrono::system_clock::now().time_since_epoch().count()};
  return start;
}
// Pins the start to the program's start rather than to the first console line.
[[maybe_unused]] const bool startPinned = (startRep(), true);

void setThreshold(LogLevel level) { threshold.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

template <class Change>
void changeOutputs(Change change) {
  Core& c = core();
  std::lock_guard lock(c.mu);
  Outputs next = *c.outputs;
  change(next);
  c.outputs = std::make_shared<const Outputs>(std::move(next));
}

SinkPtr consoleSink() {
  Core& c = core();
  std::lock_guard lock(c.mu);
  return textSink(c.console);
}

// The console that a fatal line falls back on: standard error, where a job's caller looks.
SinkPtr errorConsoleSink() {
  Core& c = core();
  std::lock_guard lock(c.mu);
  return textSink(c.errors);
}

// Writes the entry to the outputs in force, or only to `only` when given. True when the console
// was among them.
bool write(LogLevel level, const std::vector<LogField>* fields, std::string_view message, SinkPtr only = {}) {
  const bool console_only = only != nullptr;
  Core& c = core();
  std::shared_ptr<const Outputs> outputs;
  TimePoint now;
  std::FILE* errors;
  {
    std::lock_guard lock(c.mu);
    outputs = c.outputs;
    now = c.clock ? c.clock() : std::chrono::system_clock::now();
    errors = c.errors;
  }
  const Record record(EntryView{level, now, message, fields});
  static const std::vector<SinkPtr> kNoHooks;
  const SinkPtr main = console_only ? only : outputs->main;
  // Hooks first, then the main output; a failing output is reported and the others go on.
  for (const SinkPtr& hook : console_only ? kNoHooks : outputs->hooks) {
    try {
      hook->log(record);
    } catch (const std::exception& e) {
      std::fprintf(errors, "Failed to fire hook: %s\n", e.what());
    } catch (...) {
      std::fprintf(errors, "Failed to fire hook: %s\n", "unknown error");
    }
  }
  if (!main) return false;
  try {
    main->log(record);
  } catch (const std::exception& e) {
    std::fprintf(errors, "Failed to write to log, %s\n", e.what());
  } catch (...) {
    std::fprintf(errors, "Failed to write to log, %s\n", "unknown error");
  }
  return console_only || outputs->console;
}

// The line that ends the process reaches the console whatever the outputs: written only to a
// file, a job would end with nothing said where its caller looks.
void emit(LogLevel level, const std::vector<LogField>* fields, std::string_view message) {
  if (!write(level, fields, message) && level == LogLevel::Fatal) write(level, fields, message, errorConsoleSink());
}

}  // namespace

void Emit(LogLevel level, const std::vector<LogField>* fields, std::initializer_list<LogArg> args) {
  std::string message;
  AppendSprint(message, args);
  emit(level, fields, message);
}

void EmitFormatted(LogLevel level, const std::vector<LogField>* fields, std::string_view format,
                   std::initializer_list<LogArg> args) {
  std::string message;
  AppendSprintf(message, format, args);
  emit(level, fields, message);
}

void EndProcess() {
  // Every output flushes its lines as it writes them; this catches anything else buffered.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetOutputs(SinkPtr main, std::vector<SinkPtr> hooks) {
  changeOutputs([&](Outputs& o) {
    o.main = std::move(main);
    o.hooks = std::move(hooks);
    o.console = false;
  });
}

SinkPtr MainOutput() {
  Core& c = core();
  std::lock_guard lock(c.mu);
  return c.outputs->main;
}

std::vector<SinkPtr> HookOutputs() {
  Core& c = core();
  std::lock_guard lock(c.mu);
  return c.outputs->hooks;
}

void SetClock(Clock clock) {
  Core& c = core();
  std::lock_guard lock(c.mu);
  c.clock = std::move(clock);
}

void SetStartTime(TimePoint start) { startRep().store(start.time_since_epoch().count()); }

TimePoint StartTime() { return TimePoint(TimePoint::duration(startRep().load())); }

void SetConsoleStream(std::FILE* stream) {
  Core& c = core();
  std::lock_guard lock(c.mu);
  c.console = stream ? stream : stdout;
}

void SetErrorStream(std::FILE* stream) {
  Core& c = core();
  std::lock_guard lock(c.mu);
  c.errors = stream ? stream : stderr;
}

}  // namespace logdetail

// ---- levels ------------------------------------------------------------------------------------

std::string_view LevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Panic: return "panic";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "unknown";
}

result::Kept<LogLevel, std::string> ParseLevel(std::string_view text) {
  const std::string lower = text::ToLower(text);
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"panic", LogLevel::Panic},  {"fatal", LogLevel::Fatal}, {"error", LogLevel::Error}, {"warn", LogLevel::Warn},
      {"warning", LogLevel::Warn}, {"info", LogLevel::Info},   {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  std::string error = "not a valid log level: ";
  text::AppendQuoted(error, text);
  return std::unexpected(std::move(error));
}

// ---- entries -----------------------------------------------------------------------------------

void LogEntry::Set(std::string_view key, LogValue value) {
  for (LogField& f : fields_) {
    if (f.key == key) {
      f.value = std::move(value);
      return;
    }
  }
  fields_.push_back(LogField{std::string(key), std::move(value)});
}

LogEntry LogEntry::WithFields(std::initializer_list<LogField> fields) const& {
  LogEntry e(*this);
  for (const LogField& f : fields) e.Set(f.key, f.value);
  return e;
}

LogEntry LogEntry::WithFields(std::initializer_list<LogField> fields) && {
  for (const LogField& f : fields) Set(f.key, f.value);
  return std::move(*this);
}

LogLevel Logger::GetLevel() const noexcept {
  return static_cast<LogLevel>(logdetail::threshold.load(std::memory_order_relaxed));
}

void Logger::SetLevel(LogLevel level) const noexcept { logdetail::setThreshold(level); }

// ---- summary lines -----------------------------------------------------------------------------

std::string Counted(std::size_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  if (n != 1) out += 's';
  return out;
}

void Summary(std::string_view message) {
  if (log.Enabled(LogLevel::Info) && logdetail::write(LogLevel::Info, nullptr, message)) return;
  logdetail::write(LogLevel::Info, nullptr, message, logdetail::consoleSink());
}

// ---- set-up ------------------------------------------------------------------------------------

void InitLogger() {
  logdetail::setThreshold(LogLevel::Debug);
  logdetail::SetOutputs(logdetail::consoleSink(), {});
  logdetail::changeOutputs([](logdetail::Outputs& o) { o.console = true; });
}

result::Kept<LoggerSettings, std::string> SetLogger(std::expected<LoggerSettings, std::string> section,
                                                    const LogFlags& flags, std::string_view log_folder) {
  if (!section) return std::unexpected("cannot unmarshal log: " + section.error());
  LoggerSettings s = std::move(*section);

  if (!flags.level.empty()) s.level = flags.level;
  if (flags.terminal) s.mode.emplace_back("console");
  if (s.console.level.empty()) s.console.level = s.level;
  if (s.file.level.empty()) s.file.level = s.level;
  s.file.file_path = (std::filesystem::path(log_folder) / s.file.file_name).generic_string();

  // A size of 0 or less would refuse every line; such a setting falls back to the default.
  constexpr std::int64_t kMegabyte = 1048576;
  const std::int64_t megabytes = s.file.max_size > 0 ? s.file.max_size : 10;
  const std::int64_t max_bytes = megabytes > std::numeric_limits<std::int64_t>::max() / kMegabyte
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : megabytes * kMegabyte;

  // One writer per file, even when "file" is listed twice, so that rotation stays consistent.
  std::shared_ptr<logdetail::RotatingFileSink> file;
  for (const std::string& mode : s.mode) {
    if (mode == "file") {
      auto level = ParseLevel(s.file.level);
      if (!level) return std::unexpected("cannot set log level for file log: " + level.error());
      logdetail::setThreshold(*level);
      if (!file) {
        file = std::make_shared<logdetail::RotatingFileSink>(
            logdetail::RotationOptions{s.file.file_path, max_bytes, std::max<std::int64_t>(s.file.max_backups, 0),
                                       std::max<std::int64_t>(s.file.max_age, 0), s.file.compress});
      }
      if (s.mode.size() == 1) {
        logdetail::changeOutputs([&](logdetail::Outputs& o) {
          o.main = file;
          o.console = false;
        });
      } else {
        logdetail::changeOutputs([&](logdetail::Outputs& o) { o.hooks.push_back(file); });
      }
    } else if (mode == "console") {
      auto level = ParseLevel(s.console.level);
      if (!level) return std::unexpected("cannot set log level for console log: " + level.error());
      logdetail::setThreshold(*level);
      auto console = logdetail::consoleSink();
      logdetail::changeOutputs([&](logdetail::Outputs& o) {
        o.main = console;
        o.console = true;
      });
    } else {
      return std::unexpected("log mode " + mode + ", does not exist");
    }
  }
  return s;
}

}  // namespace config
