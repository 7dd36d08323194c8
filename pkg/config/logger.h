#pragma once
// The process-wide logger.
//
// Every part of the program logs through `config::log` directly; nothing hands a logger object
// around. Lines are written by level against one threshold:
//
//   config::log.Info("export total records: ", n);            // values run together
//   config::log.Warnf("cannot load %s: %v", name, err);       // printf-style verbs
//   config::log.With("grpc.code", "OK").Info("finished");     // attached fields
//
// A line below the threshold costs one atomic load: the arguments are neither formatted nor
// copied. This header is included everywhere, so it stays free of the logging library.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/pkg/result/result.h"

namespace config {

// Most severe first; an entry is written when it is at least as severe as the threshold.
enum class LogLevel : std::uint8_t { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(LogLevel level) noexcept;

// Reads a level name without regard to case ("warn" and "warning" both give Warn).
result::Kept<LogLevel, std::string> ParseLevel(std::string_view text);

// Teaches the logger to print a type of your own:
//   template <> struct config::LogText<Money> {
//     static void append(std::string& out, const Money& m) { ... }
//   };
// Types with what(), message() or string() (exceptions, error codes, paths) need nothing.
template <class T>
struct LogText;

namespace logdetail {

// clang-format 14 mangles requires-clauses.
// clang-format off
template <class T>
concept HasLogText = requires(std::string& out, const T& v) { LogText<T>::append(out, v); };
template <class T>
concept HasWhat = requires(const T& v) {
  { v.what() } -> std::convertible_to<const char*>;
};
template <class T>
concept HasMessage = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.string() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Printable = HasLogText<T> || HasWhat<T> || HasMessage<T> || HasString<T>;

template <class T>
concept CharType = std::same_as<std::remove_cv_t<T>, char>;
// clang-format on

template <class T>
void RenderPrintable(const void* p, std::string& out) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (HasLogText<T>) {
    LogText<T>::append(out, v);
  } else if constexpr (HasWhat<T>) {
    out += v.what();
  } else if constexpr (HasMessage<T>) {
    out += std::string_view(v.message());
  } else {
    out += std::string_view(v.string());
  }
}

}  // namespace logdetail

// One argument of a log call: a view of the caller's value, read only when the line is written.
struct LogArg {
  enum class Kind : std::uint8_t { Text, Char, Bool, Int, Uint, Float32, Float64, Pointer, Null, Custom };
  using Render = void (*)(const void*, std::string&);

  Kind kind;
  union {
    struct {
      const char* data;
      std::size_t size;
    } text;
    char ch;
    bool b;
    long long i;
    unsigned long long u;
    float f;
    double d;
    const void* ptr;
    struct {
      const void* object;
      Render render;
      bool is_text;  // paths and the like count as text when values are run together
    } custom;
  };

  LogArg(const char* s) noexcept : kind(s ? Kind::Text : Kind::Null) {
    text = {s, s ? std::char_traits<char>::length(s) : 0};
  }
  LogArg(char* s) noexcept : LogArg(static_cast<const char*>(s)) {}
  LogArg(std::string_view s) noexcept : kind(Kind::Text) { text = {s.data(), s.size()}; }
  LogArg(const std::string& s) noexcept : kind(Kind::Text) { text = {s.data(), s.size()}; }
  LogArg(char c) noexcept : kind(Kind::Char) { ch = c; }
  LogArg(bool v) noexcept : kind(Kind::Bool) { b = v; }
  LogArg(float v) noexcept : kind(Kind::Float32) { f = v; }
  LogArg(double v) noexcept : kind(Kind::Float64) { d = v; }
  LogArg(long double v) noexcept : kind(Kind::Float64) { d = static_cast<double>(v); }
  LogArg(std::nullptr_t) noexcept : kind(Kind::Null) { ptr = nullptr; }

  // clang-format 14 mangles requires-clauses.
  // clang-format off
  template <std::integral T>
    requires(!std::same_as<T, bool> && !logdetail::CharType<T>)
  LogArg(T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::Int;
      i = v;
    } else {
      kind = Kind::Uint;
      u = v;
    }
  }

  template <class T>
    requires std::is_enum_v<T>
  LogArg(T v) noexcept : LogArg(static_cast<std::underlying_type_t<T>>(v)) {}

  template <class T>
    requires(!logdetail::CharType<T> && !std::is_function_v<T>)
  LogArg(T* p) noexcept : kind(p ? Kind::Pointer : Kind::Null) {
    ptr = static_cast<const void*>(p);
  }

  template <class T>
    requires(logdetail::Printable<T> && !std::convertible_to<const T&, std::string_view>)
  LogArg(const T& v) noexcept : kind(Kind::Custom) {
    custom = {&v, &logdetail::RenderPrintable<T>, logdetail::HasString<T>};
  }
  // clang-format on

  bool IsText() const noexcept {
    return kind == Kind::Text || kind == Kind::Char || (kind == Kind::Custom && custom.is_text);
  }
};

// The value of an attached field. It owns its data, so an entry with fields can be kept (the
// request log carries one through a whole call).
class LogValue {
 public:
  enum class Kind : std::uint8_t { Text, Bool, Int, Uint, Float32, Float64, Null };

  // clang-format 14 mangles requires-clauses.
  // clang-format off
  template <class T>
    requires std::constructible_from<LogArg, const T&>
  LogValue(const T& v) : LogValue(LogArg(v), 0) {}
  // clang-format on

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  bool boolean() const noexcept { return b_; }
  long long integer() const noexcept { return i_; }
  unsigned long long unsigned_integer() const noexcept { return u_; }
  double floating() const noexcept { return d_; }

  friend bool operator==(const LogValue&, const LogValue&) = default;

 private:
  LogValue(const LogArg& arg, int);

  Kind kind_ = Kind::Null;
  bool b_ = false;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double d_ = 0;
  std::string text_;
};

struct LogField {
  std::string key;
  LogValue value;
};

namespace logdetail {

extern std::atomic<std::uint8_t> threshold;

void Emit(LogLevel level, const std::vector<LogField>* fields, std::initializer_list<LogArg> args);
void EmitFormatted(LogLevel level, const std::vector<LogField>* fields, std::string_view format,
                   std::initializer_list<LogArg> args);
[[noreturn]] void EndProcess();

}  // namespace logdetail

// The level operations shared by the logger and by entries with fields. Each one checks the
// threshold before touching its arguments.
template <class Self>
class LogEmitter {
 public:
  bool Enabled(LogLevel level) const noexcept {
    return static_cast<std::uint8_t>(level) <= logdetail::threshold.load(std::memory_order_relaxed);
  }

  // The message is the values' text forms run together, with a blank only between two
  // neighbouring values of which neither is text.
  template <class... A>
  void Log(LogLevel level, const A&... args) const {
    if (Enabled(level)) logdetail::Emit(level, self().field_list(), {LogArg(args)...});
  }
  // printf-style: %v %s %d %q %x %f %g %t %p ..., with flags, width and precision.
  template <class... A>
  void Logf(LogLevel level, std::string_view format, const A&... args) const {
    if (Enabled(level)) logdetail::EmitFormatted(level, self().field_list(), format, {LogArg(args)...});
  }

  template <class... A>
  void Error(const A&... args) const {
    Log(LogLevel::Error, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    Logf(LogLevel::Error, format, args...);
  }
  template <class... A>
  void Warn(const A&... args) const {
    Log(LogLevel::Warn, args...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    Logf(LogLevel::Warn, format, args...);
  }
  template <class... A>
  void Info(const A&... args) const {
    Log(LogLevel::Info, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    Logf(LogLevel::Info, format, args...);
  }
  template <class... A>
  void Debug(const A&... args) const {
    Log(LogLevel::Debug, args...);
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    Logf(LogLevel::Debug, format, args...);
  }
  template <class... A>
  void Trace(const A&... args) const {
    Log(LogLevel::Trace, args...);
  }
  template <class... A>
  void Tracef(std::string_view format, const A&... args) const {
    Logf(LogLevel::Trace, format, args...);
  }

  // Writes the entry at level Fatal and ends the process with exit status 1.
  template <class... A>
  [[noreturn]] void Fatal(const A&... args) const {
    Log(LogLevel::Fatal, args...);
    logdetail::EndProcess();
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) const {
    Logf(LogLevel::Fatal, format, args...);
    logdetail::EndProcess();
  }

 private:
  const Self& self() const noexcept { return static_cast<const Self&>(*this); }
};

// An entry with attached fields. With() gives a new entry; a field of the same name is replaced.
class LogEntry : public LogEmitter<LogEntry> {
 public:
  LogEntry() = default;

  template <class T>
  LogEntry With(std::string_view key, const T& value) const& {
    LogEntry e(*this);
    e.Set(key, LogValue(value));
    return e;
  }
  template <class T>
  LogEntry With(std::string_view key, const T& value) && {
    Set(key, LogValue(value));
    return std::move(*this);
  }
  LogEntry WithFields(std::initializer_list<LogField> fields) const&;
  LogEntry WithFields(std::initializer_list<LogField> fields) &&;

  const std::vector<LogField>& Fields() const noexcept { return fields_; }

 private:
  friend class LogEmitter<LogEntry>;
  const std::vector<LogField>* field_list() const noexcept { return &fields_; }
  void Set(std::string_view key, LogValue value);

  std::vector<LogField> fields_;
};

// The handle of the process-wide logger; it holds no state of its own.
class Logger : public LogEmitter<Logger> {
 public:
  template <class T>
  LogEntry With(std::string_view key, const T& value) const {
    return LogEntry().With(key, value);
  }
  LogEntry WithFields(std::initializer_list<LogField> fields) const { return LogEntry().WithFields(fields); }

  LogLevel GetLevel() const noexcept;
  void SetLevel(LogLevel level) const noexcept;

 private:
  friend class LogEmitter<Logger>;
  const std::vector<LogField>* field_list() const noexcept { return nullptr; }
};

inline constexpr Logger log{};

// The [log] section of the configuration, as the logger set-up reads it. The defaults are those
// of the built-in configuration.
struct LoggerSettings {
  struct ConsoleSettings {
    std::string level;  // empty: the common level
  };
  struct FileSettings {
    std::string level;  // empty: the common level
    std::string file_name = "error.log";
    std::string file_path;         // set by SetLogger: the log folder joined with file_name
    bool rotate = true;            // read but without effect: the file always rotates
    std::int64_t max_size = 10;    // megabytes (1,048,576 bytes) before the file is rotated
    std::int64_t max_age = 730;    // days a rotated file stays on disk
    std::int64_t max_backups = 0;  // rotated files kept; 0 keeps all
    bool compress = true;          // gzip rotated files
  };

  std::vector<std::string> mode{"file"};  // outputs in order: "file", "console"
  std::string level = "Error";
  ConsoleSettings console;
  FileSettings file;
};

// The two log flags of the command line.
struct LogFlags {
  std::string level;      // the --level text when the flag was given, else empty
  bool terminal = false;  // --terminal: add console output
};

// First set-up, at program start before the command line is read: coloured text on standard
// output at level Debug, no file.
void InitLogger();

// Rebuilds the logger from the [log] section (or the error of decoding it) and the flags. Returns
// the settings in force (levels inherited, file_path set) or the error text. A failure in a later
// mode leaves the earlier modes in force.
result::Kept<LoggerSettings, std::string> SetLogger(std::expected<LoggerSettings, std::string> section,
                                                    const LogFlags& flags, std::string_view log_folder);

}  // namespace config
