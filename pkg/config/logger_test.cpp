/*
 * Tests the logger at three depths: the layout and message functions called on plain strings, the
 * process-wide logger driven through its set-up and log calls, and the rotating file sink used on
 * its own. The logger, the time zone and the redirected streams are shared by the whole process,
 * so the first fixture sets them before each test and puts outputs back afterwards. Log calls run
 * to temp files, which are then read back and compared byte for byte or by pattern. The sink tests
 * build their own sink with a pinned clock and wait for its clean-up worker before they look at
 * the folder.
 */
#include "pkg/config/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <termios.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "pkg/config/logger_internal.h"
#include "pkg/config/summary.h"
#include "tests/fixtures/tempdir.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using logdetail::TimePoint;
using ::testing::HasSubstr;

// 2021-06-16T08:15:30Z
const TimePoint kNow = TimePoint(std::chrono::seconds(1623831330));

// Central European time with its summer rule, written out so that no zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// The zone belongs to the whole process: setenv replaces TZ and tzset makes the C library read it
// again. A test that picks another zone has to put Central Europe back for whoever runs next.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// A missing file reads as an empty string, not as an error. Tests rely on that when they expect
// that no log file was written.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns a marker text when the file cannot be opened, so that a missing backup shows up in the
// failed comparison instead of passing for an empty one.
std::string readGzip(const fs::path& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return "<cannot open>";
  std::string text;
  char buf[4096];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return text;
}

// A directory iterator gives no order, so the names are sorted to make exact comparison possible.
// In byte order '-' comes before '.', which puts the backups "error-..." ahead of "error.log",
// oldest stamp first.
std::vector<std::string> listFolder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The newline that ends the last line adds no empty entry: "a\nb\n" gives two lines. A last line
// without its newline would still count as one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string sprintText(std::initializer_list<LogArg> args) {
  std::string out;
  logdetail::AppendSprint(out, args);
  return out;
}

std::string printfText(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  logdetail::AppendSprintf(out, format, args);
  return out;
}

// Captures what the logger writes to the console and to its error stream, with a fixed clock,
// a fixed zone and a private temp folder.
class LoggerTest : public ::testing::Test {
 protected:
  // Streams, clock and start time are set before InitLogger because console outputs are created on
  // the stream that is set at that moment.
  void SetUp() override {
    setZone(kCentralEurope);
    console_ = std::tmpfile();
    errors_ = std::tmpfile();
    ASSERT_NE(console_, nullptr);
    ASSERT_NE(errors_, nullptr);
    logdetail::SetConsoleStream(console_);
    logdetail::SetErrorStream(errors_);
    logdetail::SetClock([] { return kNow; });
    // Five seconds before the pinned clock, which is why console lines in these tests carry
    // [0005].
    logdetail::SetStartTime(kNow - std::chrono::seconds(5));
    InitLogger();
  }

  // The hooks go back to their defaults first, then InitLogger rebuilds the outputs, and only then
  // are the streams closed. Closing them earlier would leave the logger holding a dead stream.
  void TearDown() override {
    logdetail::SetConsoleStream(nullptr);
    logdetail::SetErrorStream(nullptr);
    logdetail::SetClock({});
    InitLogger();  // drops outputs that point into this test's streams and folder
    std::fclose(console_);
    std::fclose(errors_);
  }

  // Returns everything written to the stream so far, not just what is new, so tests that log twice
  // compare sizes or look at the last line. The flush makes buffered text readable, and the final
  // seek puts the position back at the end, so that the logger's next write adds to the text and
  // does not overwrite it.
  static std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fseek(f, 0, SEEK_END);
    return text;
  }
  std::string console() const { return contents(console_); }
  std::string errors() const { return contents(errors_); }
  std::string logFile() const { return readFile(folder_ / "error.log"); }

  // Uses the temp folder as the log folder, so the default file lands at the path that logFile()
  // reads.
  std::expected<LoggerSettings, std::string> configure(LoggerSettings settings, LogFlags flags = {}) {
    return SetLogger(std::move(settings), flags, folder_.string());
  }

  // One line at each level from Error to Debug.
  static void logEachLevel() {
    // Each message is the first letter of its level. A test can therefore tell from the letters
    // alone which levels got through, for instance "ew" for a threshold of Warn.
    log.Error("e");
    log.Warn("w");
    log.Info("i");
    log.Debug("d");
  }

  std::FILE* console_ = nullptr;
  std::FILE* errors_ = nullptr;
  // Has to stand before folder_, which is initialised from it; members are built in the order of
  // declaration.
  fixtures::TempDir tmp_{"logger_test"};
  const fs::path folder_ = tmp_.path();
};

// Builds the expected line for an entry without fields at kNow in the Central European zone:
// 08:15:30Z in June is 10:15:30+02:00. The message is pasted in as it is, so a caller passes it
// already escaped.
std::string jsonLine(std::string_view level, std::string_view msg) {
  return "{\"level\":\"" + std::string(level) + "\",\"msg\":\"" + std::string(msg) +
         "\",\"time\":\"2021-06-16T10:15:30+02:00\"}\n";
}

// ---- line layouts ------------------------------------------------------------------------------

TEST(LoggerLayout, JsonLines) {
  struct Case {
    const char* zone;
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;
    std::string expected;
  };
  const Case cases[] = {
      {kCentralEurope, LogLevel::Error, "boom", {}, jsonLine("error", "boom")},
      {kCentralEurope, LogLevel::Warn, "w", {}, jsonLine("warning", "w")},
      {kCentralEurope, LogLevel::Panic, "p", {}, jsonLine("panic", "p")},
      {"UTC0",
       LogLevel::Info,
       "utc",
       {},
       R"({"level":"info","msg":"utc","time":"2021-06-16T08:15:30Z"})"
       "\n"},
      {"EST5EDT,M3.2.0,M11.1.0",
       LogLevel::Debug,
       "west",
       {},
       R"({"level":"debug","msg":"west","time":"2021-06-16T04:15:30-04:00"})"
       "\n"},
      // Fields sort among the line's own keys.
      {kCentralEurope,
       LogLevel::Info,
       "finished unary call with code OK",
       {{"system", "grpc"},
        {"grpc.time_ms", 0.125f},
        {"grpc.code", "OK"},
        {"error", "x"},
        {"count", 3},
        {"ok", true},
        {"big", 1e21},
        {"tiny", 1e-7},
        {"neg", -2.5},
        {"none", nullptr}},
       R"({"big":1e+21,"count":3,"error":"x","grpc.code":"OK","grpc.time_ms":0.125,"level":"info",)"
       R"("msg":"finished unary call with code OK","neg":-2.5,"none":null,"ok":true,"system":"grpc",)"
       R"("time":"2021-06-16T10:15:30+02:00","tiny":1e-7})"
       "\n"},
      // <, > and & are escaped, as are quotes, controls, line separators and broken UTF-8.
      {kCentralEurope,
       LogLevel::Error,
       "a<b>&\"c\"\\\n\t\x01\xe2\x80\xa8\xff\xc3\xa9",
       {},
       jsonLine("error", R"(a\u003cb\u003e\u0026\"c\"\\\n\t\u0001\u2028\ufffd)"
                         "\xc3\xa9")},
      // A field named like a line key is kept under "fields.".
      {kCentralEurope,
       LogLevel::Error,
       "m",
       {{"msg", "mine"}, {"level", 1}},
       R"({"fields.level":1,"fields.msg":"mine","level":"error","msg":"m","time":"2021-06-16T10:15:30+02:00"})"
       "\n"},
  };
  // The checks are EXPECTs, so a failing row does not leave the loop early and the zone is still
  // restored below.
  for (const Case& c : cases) {
    setZone(c.zone);
    std::string out;
    logdetail::AppendJsonLine(out, {c.level, kNow, c.message, &c.fields});
    EXPECT_EQ(out, c.expected) << c.message;
  }
  setZone(kCentralEurope);
}

TEST(LoggerLayout, ColouredText) {
  // Messages are padded to 44 characters, and msg14 has 14 of them: 44 - 14 = 30.
  const std::string pad30(30, ' ');
  struct Case {
    LogLevel level;
    // Age of the program at the time of the entry. The loop turns it into a start time that many
    // seconds before kNow.
    int seconds;
    std::string message;
    std::vector<LogField> fields;
    std::string expected;
  };
  const std::string msg14 = "started at one";  // 14 characters, padded to 44
  // Panic, Fatal and Error share red (31), Warn is yellow (33), Info cyan (36), Debug and Trace
  // white (37). The seconds are filled with zeros to four digits and grow beyond that, as in
  // [12345]. A message of 50 characters is neither padded nor cut. The space and the tab force
  // quotes around a value, but an empty value stays bare.
  const Case cases[] = {
      {LogLevel::Panic, 5, msg14, {}, "\x1b[31mPANI\x1b[0m[0005] " + msg14 + pad30 + "\n"},
      {LogLevel::Fatal, 5, msg14, {}, "\x1b[31mFATA\x1b[0m[0005] " + msg14 + pad30 + "\n"},
      {LogLevel::Error, 5, msg14, {}, "\x1b[31mERRO\x1b[0m[0005] " + msg14 + pad30 + "\n"},
      {LogLevel::Warn, 5, msg14, {}, "\x1b[33mWARN\x1b[0m[0005] " + msg14 + pad30 + "\n"},
      {LogLevel::Info, 5, msg14, {}, "\x1b[36mINFO\x1b[0m[0005] " + msg14 + pad30 + "\n"},
      {LogLevel::Debug, 5, msg14, {}, "\x1b[37mDEBU\x1b[0m[0005] " + msg14 + pad30 + "\n"},
      {LogLevel::Trace, 5, msg14, {}, "\x1b[37mTRAC\x1b[0m[0005] " + msg14 + pad30 + "\n"},
      {LogLevel::Info, 12345, std::string(50, 'x'), {}, "\x1b[36mINFO\x1b[0m[12345] " + std::string(50, 'x') + "\n"},
      // Padding counts characters, not bytes.
      {LogLevel::Info, 0, "\xc3\xa9", {}, "\x1b[36mINFO\x1b[0m[0000] \xc3\xa9" + std::string(43, ' ') + "\n"},
      // Fields in name order, names in the level's colour, values quoted only when they must be.
      {LogLevel::Warn,
       7,
       msg14,
       {{"plain", "a-b.c_d/e@f^g+h1"},
        {"code", "OK"},
        {"spaced", "two words"},
        {"tab", "a\tb"},
        {"empty", ""},
        {"ms", 0.125f},
        {"n", -3},
        {"big", 1e6},
        {"flag", false}},
       "\x1b[33mWARN\x1b[0m[0007] " + msg14 + pad30 + " \x1b[33mbig\x1b[0m=1e+06 \x1b[33mcode\x1b[0m=OK" +
           " \x1b[33mempty\x1b[0m= \x1b[33mflag\x1b[0m=false \x1b[33mms\x1b[0m=0.125 \x1b[33mn\x1b[0m=-3" +
           " \x1b[33mplain\x1b[0m=a-b.c_d/e@f^g+h1 \x1b[33mspaced\x1b[0m=\"two words\"" +
           " \x1b[33mtab\x1b[0m=\"a\\tb\"\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    logdetail::AppendTextLine(out, {c.level, kNow, c.message, &c.fields}, kNow - std::chrono::seconds(c.seconds), true);
    EXPECT_EQ(out, c.expected) << LevelName(c.level) << " " << c.message;
  }
}

// ---- message texts -----------------------------------------------------------------------------

TEST(LoggerMessage, ValuesRunTogether) {
  const std::runtime_error failure("disk full");
  const fs::path path = "/var/log/x.log";
  struct Case {
    std::string got;
    std::string expected;
  };
  // A space goes between two neighbours only when neither counts as text, so {"a", 1, 2, "b"}
  // gives "a1 2b". The rows also fix which types count as text: a path and a char do, so no space
  // follows them, while two exceptions side by side are kept apart. Floating-point values switch
  // to an exponent at 1e+06 and at 1e-05, and 0.1f prints as 0.1, not with the digits of its
  // double value.
  const Case cases[] = {
      {sprintText({"export total records: ", 42}), "export total records: 42"},
      {sprintText({1, 2}), "1 2"},
      {sprintText({"a", 1, 2, "b"}), "a1 2b"},
      {sprintText({true, 1.5, nullptr}), "true 1.5 <nil>"},
      {sprintText({"cannot save: ", failure}), "cannot save: disk full"},
      {sprintText({failure, failure}), "disk full disk full"},
      {sprintText({"file ", path, 3}), "file /var/log/x.log3"},
      {sprintText({'c', 7}), "c7"},
      {sprintText({std::string("s"), std::string_view("v")}), "sv"},
      {sprintText({1e6, 0.0001, 1e-5, 123456.0, -0.0}), "1e+06 0.0001 1e-05 123456 -0"},
      {sprintText({3.0f, 0.1f}), "3 0.1"},
      {sprintText({}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(LoggerMessage, PrintfVerbs) {
  const std::runtime_error failure("disk full");
  // A scoped enum has no implicit conversion to int, so this row checks that an enum argument is
  // printed by its underlying value.
  enum class Colour { Red = 2 };
  struct Case {
    std::string got;
    std::string expected;
  };
  // A sign counts towards the width, so %05d of -42 gives "-0042", and %*d takes its width from
  // the arguments: 4, then the value 9. Mistakes in a format never throw; they are spelled out in
  // the text. A missing argument gives %!d(MISSING), spare ones are listed after EXTRA, a value of
  // the wrong kind is shown inside the marker, and a lone % at the end gives %!(NOVERB).
  const Case cases[] = {
      {printfText("log mode %s, does not exist", {"syslog"}), "log mode syslog, does not exist"},
      {printfText("write length %d exceeds maximum file size %d", {30, 10}),
       "write length 30 exceeds maximum file size 10"},
      {printfText("%v|%v|%v|%v", {"t", 5, true, 2.5}), "t|5|true|2.5"},
      {printfText("cannot load: %v", {failure}), "cannot load: disk full"},
      {printfText("%5.2f|%-4d|%05d|%+d|%x|%X|%#x|%o|%b", {3.14159, 7, -42, 3, 255, 255, 255, 8, 5}),
       " 3.14|7   |-0042|+3|ff|FF|0xff|10|101"},
      {printfText("%e|%.3g|%g|%f", {1234.5678, 1234.5678, 1e-7, 0.5}), "1.234568e+03|1.23e+03|1e-07|0.500000"},
      {printfText("%q|%q|%c|%U", {"a\"b\n", 'x', 0x41, 0x1F600}), "\"a\\\"b\\n\"|'x'|A|U+1F600"},
      {printfText("%6s|%-6s|%.2s|%*d", {"ab", "ab", "abc", 4, 9}), "    ab|ab    |ab|   9"},
      {printfText("%t %p", {false, nullptr}), "false 0x0"},
      {printfText("%d", {Colour::Red}), "2"},
      {printfText("100%%", {}), "100%"},
      {printfText("%d and %d", {1}), "1 and %!d(MISSING)"},
      {printfText("%d", {1, "x", 2}), "1%!(EXTRA x, 2)"},
      {printfText("%d|%t", {"str", 3}), "%!d(str)|%!t(3)"},
      {printfText("end %", {}), "end %!(NOVERB)"},
      {printfText("%x", {"hi"}), "6869"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// ---- levels ------------------------------------------------------------------------------------

TEST(LoggerLevels, NamesAreReadWithoutCase) {
  // Both "warn" and "Warning" name the same level; the other levels have a single spelling here,
  // in varying case.
  const std::pair<const char*, LogLevel> good[] = {
      {"panic", LogLevel::Panic},  {"Fatal", LogLevel::Fatal}, {"ERROR", LogLevel::Error}, {"warn", LogLevel::Warn},
      {"Warning", LogLevel::Warn}, {"Info", LogLevel::Info},   {"debug", LogLevel::Debug}, {"TRACE", LogLevel::Trace},
  };
  for (const auto& [text, level] : good) {
    auto parsed = ParseLevel(text);
    // An ASSERT, because the next line dereferences the result, which is undefined when it holds
    // an error.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, level) << text;
  }
  // The error quotes the input exactly as given. Blanks are not trimmed, so " info" is refused,
  // and the quotes make the blank visible in the message.
  EXPECT_EQ(ParseLevel("").error(), R"(not a valid log level: "")");
  EXPECT_EQ(ParseLevel("verbose").error(), R"(not a valid log level: "verbose")");
  EXPECT_EQ(ParseLevel(" info").error(), R"(not a valid log level: " info")");
}

// Five lines are offered, from Error down to Trace, and the threshold of Warn lets two through.
// Enabled() has to agree with what was really written.
TEST_F(LoggerTest, OnlyLinesAtOrAboveTheThresholdAreWritten) {
  log.SetLevel(LogLevel::Warn);
  EXPECT_EQ(log.GetLevel(), LogLevel::Warn);
  logEachLevel();
  log.Trace("t");
  const auto got = lines(console());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], HasSubstr("ERRO[0005] e"));
  EXPECT_THAT(got[1], HasSubstr("WARN[0005] w"));
  EXPECT_TRUE(log.Enabled(LogLevel::Error));
  EXPECT_FALSE(log.Enabled(LogLevel::Info));
}

// Counts how often it is turned into text.
struct Probe {
  // Mutable because the text conversion receives the probe as a const reference and still has to
  // count.
  mutable int renders = 0;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses its template, so the unnamed
// namespace is closed before it and opened again after it. It also has to come before the first
// log call that takes a Probe, since that call would otherwise instantiate the general template.
template <>
struct LogText<Probe> {
  static void append(std::string& out, const Probe& p) {
    ++p.renders;
    out += "probe";
  }
};

namespace {

TEST_F(LoggerTest, ADisabledLineDoesNotFormatItsArguments) {
  log.SetLevel(LogLevel::Error);
  Probe probe;
  // Four routes to a disabled line: plain, printf style, through an entry with fields, and with
  // the level as an argument. Each has to check the threshold before it touches the probe.
  log.Debug("value ", probe);
  log.Debugf("value %v", probe);
  log.With("k", "v").Debug(probe);
  log.Log(LogLevel::Info, probe);
  EXPECT_EQ(probe.renders, 0);
  EXPECT_EQ(console(), "");

  // The counter-check: an enabled line does render the probe, and exactly once. Without it, a
  // counter that never moved would also satisfy the zero above.
  log.Error("value ", probe);
  EXPECT_EQ(probe.renders, 1);
  EXPECT_THAT(console(), HasSubstr("value probe"));
}

TEST_F(LoggerTest, EntriesCarryFieldsAndCanBeExtended) {
  // With() leaves the entry it is called on unchanged and returns an extended one. That is why
  // call still has two fields after done was made from it.
  const LogEntry call = log.With("system", "grpc").With("grpc.method", "GetUsers");
  const LogEntry done = call.With("grpc.code", "OK").With("system", "replaced");
  EXPECT_EQ(call.Fields().size(), 2u);
  ASSERT_EQ(done.Fields().size(), 3u);
  // Setting a name that is already present replaces the value where it stands: "system" keeps
  // index 0, and the count goes to three, not four.
  EXPECT_EQ(done.Fields()[0].value.text(), "replaced");

  const LogEntry many = log.WithFields({{"a", 1}, {"b", "x"}});
  EXPECT_EQ(many.Fields().size(), 2u);

  done.Info("finished unary call with code ", "OK");
  // The message has 32 characters, so 12 blanks fill it to 44. One more blank then separates the
  // first field, and the fields appear in name order, not in the order they were added.
  const std::string pad(44 - 32, ' ');
  EXPECT_EQ(console(), "INFO[0005] finished unary call with code OK" + pad +
                           " grpc.code=OK grpc.method=GetUsers system=replaced\n");
}

// ---- set-up ------------------------------------------------------------------------------------

// Colours only on a terminal: the fixture's console is a file, and a pseudo-terminal stands in
// for a terminal.
TEST_F(LoggerTest, InitLoggerWritesDebugLinesToTheConsoleColouredOnATerminal) {
  // InitLogger alone sets the threshold to Debug, so all four lines arrive and the Debug line is
  // the fourth.
  logEachLevel();
  const auto got = lines(console());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], "DEBU[0005] d" + std::string(43, ' '));
  EXPECT_TRUE(logdetail::HookOutputs().empty());

  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // The other end can be opened by name only after grantpt and unlockpt.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::FILE* terminal = std::fopen(::ptsname(master), "w");
  ASSERT_NE(terminal, nullptr);
  termios raw{};
  ASSERT_EQ(::tcgetattr(::fileno(terminal), &raw), 0);
  ::cfmakeraw(&raw);  // the line as written, without the terminal's carriage returns
  ASSERT_EQ(::tcsetattr(::fileno(terminal), TCSANOW, &raw), 0);
  // Changing the stream does not touch outputs that already exist, so InitLogger has to follow it
  // to build a console output on the terminal.
  logdetail::SetConsoleStream(terminal);
  InitLogger();
  log.Debug("d");
  const std::string expected = "\x1b[37mDEBU\x1b[0m[0005] d" + std::string(43, ' ') + "\n";
  std::string shown;
  char buf[256];
  // A read from a terminal may return only part of the line, so the pieces are gathered until the
  // expected length is reached.
  while (shown.size() < expected.size()) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    shown.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(shown, expected);
  // The logger is moved back to the fixture's stream before the terminal is closed, so that no
  // output is left pointing at a closed FILE.
  logdetail::SetConsoleStream(console_);
  InitLogger();
  std::fclose(terminal);
  ::close(master);
}

TEST_F(LoggerTest, DefaultsWriteErrorsAsJsonToTheFileAndNothingToTheConsole) {
  auto applied = configure(LoggerSettings{});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // The settings come back filled in: the file path is complete, and both levels have taken over
  // the general level, even for the console, which is not among the default modes.
  EXPECT_EQ(applied->file.file_path, (folder_ / "error.log").generic_string());
  EXPECT_EQ(applied->console.level, "Error");
  EXPECT_EQ(applied->file.level, "Error");

  logEachLevel();
  log.Error("a <tag>");
  EXPECT_EQ(logFile(), jsonLine("error", "e") + jsonLine("error", "a \\u003ctag\\u003e"));
  EXPECT_EQ(console(), "");
  // The error stream is where failed writes are reported, so an empty one shows that the file took
  // both lines.
  EXPECT_EQ(errors(), "");
}

TEST_F(LoggerTest, FlagsAndModesDecideOutputsAndTheOneThreshold) {
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    std::string level, consoleLevel, fileLevel;
    LogFlags flags;
    std::string fileLevels;     // first letters of the lines in the file
    std::string consoleLevels;  // first letters of the lines on the console
  };
  // The file and the console share a single threshold, and the mode handled last sets it; a
  // console added by the terminal flag comes after the listed modes. With the file at Error and
  // the console at Info, both outputs show "ewi" when the console is last. With the console at
  // Info and the file at Warn, both show "ew" when the file is last. The level flag stands in for
  // the general level only, so an explicit file level of Warn holds against a debug flag.
  const Case cases[] = {
      {"defaults", {"file"}, "Error", "", "", {}, "e", ""},
      {"terminal adds the console at the inherited level", {"file"}, "Error", "", "", {"", true}, "e", "e"},
      {"level flag replaces log.level", {"file"}, "Error", "", "", {"debug", false}, "ewid", ""},
      {"level flag and terminal", {"file"}, "Error", "", "", {"Info", true}, "ewi", "ewi"},
      {"explicit file level is not overridden", {"file"}, "Error", "", "Warn", {"debug", false}, "ew", ""},
      {"the console listed last sets the level of both", {"file"}, "Error", "Info", "Error", {"", true}, "ewi", "ewi"},
      {"the file listed last sets the level of both", {"console", "file"}, "Error", "Info", "Warn", {}, "ew", "ew"},
      {"console only", {"console"}, "Warn", "", "", {}, "", "ew"},
      {"no mode keeps the first set-up", {}, "Error", "", "", {}, "", "ewid"},
      {"an empty level flag keeps the configured level", {"file"}, "Warn", "", "", {"", false}, "ew", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Buffered text is flushed before the cut, or it would reach the file afterwards. The rewind
    // is needed as well: truncating does not move the stream's position, and the next write would
    // leave a gap of zero bytes before it.
    std::fflush(console_);
    ASSERT_EQ(::ftruncate(::fileno(console_), 0), 0);
    std::rewind(console_);
    // Drops the outputs and the level of the row before. The row without a mode depends on it: it
    // follows a console at Warn and would show "ew" instead of "ewid".
    InitLogger();

    LoggerSettings s;
    s.mode = c.mode;
    s.level = c.level;
    s.console.level = c.consoleLevel;
    s.file.level = c.fileLevel;
    auto applied = configure(s, c.flags);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    logEachLevel();

    std::string fileLevels;
    for (const std::string& line : lines(logFile())) {
      ASSERT_THAT(line, HasSubstr("\"time\":\"2021-06-16T10:15:30+02:00\"}"));
      // The marker "msg":" is 7 characters long, so this picks the first letter of the message.
      fileLevels += line.substr(line.find("\"msg\":\"") + 7, 1);
    }
    std::string consoleLevels;
    // An uncoloured line starts with 4 characters of level, 6 of seconds such as [0005], and a
    // blank, so the message begins at index 11.
    for (const std::string& line : lines(console())) consoleLevels += line.substr(11, 1);
    EXPECT_EQ(fileLevels, c.fileLevels);
    EXPECT_EQ(consoleLevels, c.consoleLevels);
  }
  EXPECT_EQ(errors(), "");
}

TEST_F(LoggerTest, SetUpFailuresAreReportedWithTheirTexts) {
  struct Case {
    std::vector<std::string> mode;
    std::string level, consoleLevel;
    std::string expected;
  };
  // A level error names the output whose level could not be read. In the first row neither the
  // file nor the general level is set, so the file inherits an empty text, which is no level.
  const Case cases[] = {
      {{"file"}, "", "", R"(cannot set log level for file log: not a valid log level: "")"},
      {{"console"}, "Error", "loud", R"(cannot set log level for console log: not a valid log level: "loud")"},
      {{"syslog"}, "Error", "", "log mode syslog, does not exist"},
  };
  for (const Case& c : cases) {
    LoggerSettings s;
    s.mode = c.mode;
    s.level = c.level;
    s.console.level = c.consoleLevel;
    auto applied = configure(s);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.expected);
  }
  // Settings that could not be decoded arrive as an error in place of a value. SetLogger adds its
  // prefix and passes the reason on. The configure() helper takes only real settings, so the call
  // is made directly.
  auto undecodable = SetLogger(std::unexpected(std::string("max_size: not a number")), {}, folder_.string());
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error(), "cannot unmarshal log: max_size: not a number");
}

TEST_F(LoggerTest, AFailingLaterModeLeavesTheEarlierOnesInForce) {
  LoggerSettings s;
  // Modes are applied in order: the file is set up with its threshold of Error before the unknown
  // mode stops the work. The console from InitLogger is still in place then, so "kept" reaches
  // both, while the Info line is held back.
  s.mode = {"file", "syslog"};
  ASSERT_FALSE(configure(s).has_value());
  log.Error("kept");
  log.Info("filtered");
  EXPECT_EQ(logFile(), jsonLine("error", "kept"));
  EXPECT_THAT(console(), HasSubstr("kept"));
}

TEST_F(LoggerTest, OutputFailuresAreReportedAndLoggingGoesOn) {
  // A regular file where the log folder should be: the file output cannot be opened.
  const fs::path blocked = folder_ / "blocked";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // logger tries to make a folder beneath it.
  std::ofstream(blocked) << "x";
  struct Case {
    std::vector<std::string> mode;
    std::string errorPrefix;
    bool console;
  };
  // The wording depends on the file's role. Alone it is the main output, and the failure is a
  // failed write; next to a console it is a hook, and the console still shows the line.
  const Case cases[] = {
      {{"file"}, "Failed to write to log, cannot create the log folder", false},
      {{"file", "console"}, "Failed to fire hook: cannot create the log folder", true},
  };
  for (const Case& c : cases) {
    InitLogger();
    LoggerSettings s;
    s.mode = c.mode;
    // Set-up succeeds although the folder can never be made, because the file is opened only at
    // the first write. The failure therefore appears when the line is logged.
    ASSERT_TRUE(SetLogger(s, {}, (blocked / "logs").string()).has_value());
    const std::string before = console();
    log.Error("still here");
    const auto reported = lines(errors());
    // The error stream keeps the lines of earlier rows, so only the last one belongs to this row.
    ASSERT_FALSE(reported.empty());
    EXPECT_THAT(reported.back(), ::testing::StartsWith(c.errorPrefix));
    EXPECT_EQ(console().size() > before.size(), c.console);
  }
}

TEST_F(LoggerTest, TheFileRotatesAtItsConfiguredSizeEvenWithRotateOff) {
  LoggerSettings s;
  s.file.rotate = false;
  s.file.max_size = 1;  // 1,048,576 bytes
  s.file.compress = false;
  ASSERT_TRUE(configure(s).has_value());
  // With 62 bytes for the keys, the time and the newline, each line takes 1,062 bytes. 987 of them
  // make 1,048,194 bytes and the next would pass the limit, so 1,100 lines cause exactly one
  // rotation and leave 113 in the new file.
  const std::string text(1000, 'r');
  for (int i = 0; i < 1100; ++i) log.Error(text);
  // The cast works because a file that is the only mode is the main output, not a hook.
  auto file = std::dynamic_pointer_cast<logdetail::RotatingFileSink>(logdetail::MainOutput());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->options().max_bytes, 1048576);
  // The clean-up worker runs beside the writer, so the folder is listed only once it has finished.
  file->WaitIdle();

  const auto names = listFolder(folder_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(names[0],
              ::testing::MatchesRegex(R"(error-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log)"));
  EXPECT_EQ(names[1], "error.log");
  const auto backupSize = fs::file_size(folder_ / names[0]);
  EXPECT_LE(backupSize, 1048576u);
  // The backup ends within one line of the limit, which shows that the rotation came at the last
  // line that still fitted and not earlier.
  EXPECT_GT(backupSize, 1048576u - 1100u);
  // Counts the lines of both files together: nothing is lost or written twice across the rotation.
  EXPECT_EQ(lines(readFile(folder_ / names[0])).size() + lines(logFile()).size(), 1100u);
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWholeInEveryOutput) {
  LoggerSettings s;
  s.mode = {"file", "console"};
  ASSERT_TRUE(configure(s).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop goes on changing its variable while
    // the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log.With("thread", t).Errorf("line %d of %d", i, t);
    });
  }
  for (auto& th : threads) th.join();
  const auto file = lines(logFile());
  const auto shown = lines(console());
  ASSERT_EQ(file.size(), 800u);
  ASSERT_EQ(shown.size(), 800u);
  // The pattern has to match the whole line, so a line with a piece of another one in it fails
  // here even if the total count is right.
  for (const std::string& line : file) {
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          R"(\{"level":"error","msg":"line [0-9]+ of [0-7]","thread":[0-7],"time":"[^"]+"\})"));
  }
  for (const std::string& line : shown) EXPECT_THAT(line, HasSubstr(" thread="));
  EXPECT_EQ(errors(), "");
}

// A summary line reaches the console once, whatever the outputs and the level, and the file as
// Info lines do.
TEST_F(LoggerTest, ASummaryIsShownOnTheConsoleOnce) {
  struct Case {
    std::vector<std::string> mode;
    std::string level;
    bool in_file;
  };
  // The rows cover the cases where a summary could be shown twice or not at all: no console
  // output, a console whose threshold of Error would drop an Info line, and a console that accepts
  // Info anyway.
  const Case cases[] = {
      {{"file"}, "Error", false},          {{"file"}, "Info", true},      {{"file", "console"}, "Error", false},
      {{"file", "console"}, "Info", true}, {{"console"}, "Debug", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.back() + " " + c.level);
    fs::remove(folder_ / "error.log");
    InitLogger();
    LoggerSettings s;
    s.mode = c.mode;
    s.level = c.level;
    ASSERT_TRUE(configure(s).has_value());
    // The console stream collects the lines of all rows, so the check is on the growth by one
    // line.
    const std::size_t before = lines(console()).size();
    // Counted() adds the plural s to any number but 1, so 0 gives "0 failures".
    Summary("imported " + Counted(1, "log") + " from " + Counted(2, "terminal") + ", " + Counted(0, "failure"));
    const auto shown = lines(console());
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_THAT(shown.back(), HasSubstr("INFO"));
    EXPECT_THAT(shown.back(), HasSubstr("imported 1 log from 2 terminals, 0 failures"));
    EXPECT_EQ(logFile().find("imported 1 log") != std::string::npos, c.in_file) << logFile();
  }
}

// Outside the fixture: the child process ends before any tear-down could clean up after it.
TEST(LoggerFatal, EndsTheProcessWithStatusOne) {
  // The threadsafe style starts the test program afresh for the child instead of only forking, so
  // threads of the parent cannot leave it with locks that nobody releases.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto fatal = [](LogLevel threshold) {
    // A death test compares the child's standard error, so the console output is sent there.
    logdetail::SetConsoleStream(stderr);
    InitLogger();
    log.SetLevel(threshold);
    log.Fatalf("cannot %s", "go on");
  };
  EXPECT_EXIT(fatal(LogLevel::Error), ::testing::ExitedWithCode(1), "FATA.*cannot go on");
  // Even when the line itself is filtered out, the process ends.
  EXPECT_EXIT(fatal(LogLevel::Panic), ::testing::ExitedWithCode(1), "");
}

// With the file as the only output, the line that ends the process, with the rows it names, is
// also on standard error, in plain text where that is no terminal; the file has it too.
TEST(LoggerFatal, ReachesStandardErrorWhateverTheOutputs) {
  // Forked where it stands, so that the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  fixtures::TempDir tmp{"logger_fatal_test"};
  const auto fatal = [&] {
    InitLogger();
    // Status 2 tells a failed set-up apart from the status 1 that the fatal line has to produce.
    if (!SetLogger(LoggerSettings{}, {}, tmp.path().string())) std::_Exit(2);
    log.Fatal("can't migrate data: 2 records not written:\nperson U30 not written: its number 1 belongs to person 1");
  };
  // The pattern is anchored at both ends, so the text has to appear once with nothing around it.
  // The start time is not pinned here, so any number of seconds is accepted, and the trailing
  // blanks allow for the padding of the message.
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1),
              "^FATA\\[[0-9]+\\] can't migrate data: 2 records not written:\n"
              "person U30 not written: its number 1 belongs to person 1 *\n$");
  // Read by the parent once the child has ended. The line break inside the message is escaped in
  // the file, so the entry stays on one line there.
  EXPECT_THAT(readFile(tmp.path() / "error.log"),
              HasSubstr("\"level\":\"fatal\",\"msg\":\"can't migrate data: 2 records not written:\\nperson U30"));
}

// ---- the rotating file -------------------------------------------------------------------------

class LoggerRotatingFile : public ::testing::Test {
 protected:
  // Limits are in bytes, number of backups and days; 0 switches off the last two. The clock reads
  // now_ through the fixture at each call, so a sink must not outlive its test.
  std::unique_ptr<logdetail::RotatingFileSink> sink(std::int64_t max_bytes, std::int64_t backups, std::int64_t days,
                                                    bool compress) {
    return std::make_unique<logdetail::RotatingFileSink>(
        logdetail::RotationOptions{(folder_ / "logs" / "error.log").string(), max_bytes, backups, days, compress},
        [this] { return now_; });
  }
  fs::path logs() const { return folder_ / "logs"; }
  // Creates the folder as well, because the sink makes it only on its first write and these files
  // have to be there before that. A file of the same name is overwritten.
  void touch(const std::string& name, const std::string& text = "old\n") {
    fs::create_directories(logs());
    std::ofstream(logs() / name) << text;
  }

  fixtures::TempDir tmp_{"rotating_test"};
  const fs::path folder_ = tmp_.path();
  // The 42 milliseconds show up as .042 in the names of backups.
  TimePoint now_ = kNow + std::chrono::milliseconds(42);
};

// A line that does not fit (the file size limit stands in for a full disk): the error names the
// reason, and the file keeps whole lines only.
TEST_F(LoggerRotatingFile, ALineThatDoesNotFitIsReportedWithItsReasonAndCutOut) {
  // One megabyte for the sink's own limit, so that neither a rotation nor the check for oversized
  // lines gets in the way of the failing write.
  auto file = sink(1 << 20, 0, 0, false);
  const std::string first = "{\"msg\":\"first\"}\n";
  file->Write(first);
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &own), 0);
  rlimit small = own;
  // The first line has 16 bytes, so the limit is 26 and only 10 of the second line's 111 bytes can
  // be written. Only the soft limit is lowered; the hard one stays, so the old value can be set
  // again.
  small.rlim_cur = first.size() + 10;
  // By default this signal ends the process. Ignored, it lets the write fail with an error that
  // the sink can report.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string what;
  // Caught by hand so that the limit and the signal handler are restored before anything is
  // checked. The limit holds for every file the process writes, including the test's own report.
  try {
    file->Write("{\"msg\":\"" + std::string(100, 'x') + "\"}\n");
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &own);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(what, "cannot write the log file " + (logs() / "error.log").string() + ": File too large");
  // Destroying the sink closes its file, so text still waiting in a buffer would show up in the
  // content read next.
  file.reset();
  std::ifstream in(logs() / "error.log");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, first);
}

TEST_F(LoggerRotatingFile, BackupNames) {
  // Only the last extension moves behind the stamp, so app.json.log keeps "app.json" together, and
  // the dot in the folder b.c is not taken for one. A path without an extension simply ends with
  // the stamp.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/error.log", "/a/error-2021-06-16T08-15-30.042.log"},
      {"/a/b.c/app.json.log", "/a/b.c/app.json-2021-06-16T08-15-30.042.log"},
      {"/a/plain", "/a/plain-2021-06-16T08-15-30.042"},
      {"local.log", "local-2021-06-16T08-15-30.042.log"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(logdetail::RotatingFileSink::BackupName(path, kNow + std::chrono::milliseconds(42)), expected);
  }
}

TEST_F(LoggerRotatingFile, RotatesIntoACompressedTimeStampedBackupAndStartsAFreshFile) {
  auto file = sink(100, 0, 0, true);
  const std::string line(39, 'a');
  file->Write(line + "\n");  // the folders are made on the first write
  file->Write(line + "\n");
  file->Write("third\n");    // 86 bytes: still fits
  file->Write(line + "\n");  // would pass 100: rotate first
  // Compression happens on the worker, so without this wait the backup might still be found under
  // its plain .log name.
  file->WaitIdle();

  EXPECT_THAT(listFolder(logs()), ::testing::ElementsAre("error-2021-06-16T08-15-30.042.log.gz", "error.log"));
  EXPECT_EQ(readGzip(logs() / "error-2021-06-16T08-15-30.042.log.gz"), line + "\n" + line + "\nthird\n");
  EXPECT_EQ(readFile(logs() / "error.log"), line + "\n");
  // The compressed backup keeps the live file's mode.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(logs() / "error.log"), fs::perms(0640));
  EXPECT_EQ(mode(logs() / "error-2021-06-16T08-15-30.042.log.gz"), fs::perms(0640));
}

TEST_F(LoggerRotatingFile, RotationsWithinOneMillisecondKeepEveryBackup) {
  // Each line has 8 bytes and the limit is 10, so every write after the first rotates. The clock
  // stands still, so all three backups ask for .042; a name that is taken is moved on by a
  // millisecond, to .043 and .044.
  auto file = sink(10, 0, 0, false);
  for (const char* text : {"one\n", "two\n", "three\n", "four\n"}) file->Write(std::string(7, text[0]) + "\n");
  file->WaitIdle();
  EXPECT_THAT(listFolder(logs()),
              ::testing::ElementsAre("error-2021-06-16T08-15-30.042.log", "error-2021-06-16T08-15-30.043.log",
                                     "error-2021-06-16T08-15-30.044.log", "error.log"));
  EXPECT_EQ(readFile(logs() / "error-2021-06-16T08-15-30.042.log"), "ooooooo\n");
  EXPECT_EQ(readFile(logs() / "error.log"), "fffffff\n");
}

TEST_F(LoggerRotatingFile, AnOversizedFileFoundAtStartIsRotatedBeforeTheFirstWrite) {
  // The sink has to count bytes it did not write itself: 90 already there plus 20 make 110, which
  // is past 100.
  touch("error.log", std::string(90, 'x'));
  auto file = sink(100, 0, 0, false);
  file->Write(std::string(20, 'y'));
  file->WaitIdle();
  EXPECT_EQ(readFile(logs() / "error-2021-06-16T08-15-30.042.log"), std::string(90, 'x'));
  EXPECT_EQ(readFile(logs() / "error.log"), std::string(20, 'y'));

  // A file that still has room is appended to.
  auto again = sink(100, 0, 0, false);
  // The file holds 20 bytes, so one more fits and no rotation follows.
  again->Write("z");
  EXPECT_EQ(readFile(logs() / "error.log"), std::string(20, 'y') + "z");
}

// Another process holds the folder's lock (stopped with Ctrl-Z, say, in its rename): a line
// never waits for it. A full file is written on past its size and rotated once the lock is free;
// a file moved aside is followed to the new one at the path; every line stays on disk.
TEST_F(LoggerRotatingFile, ALockHeldElsewhereHoldsNoLine) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved aside" : "full");
    fs::remove_all(folder_);
    auto file = sink(20, 0, 0, false);
    file->Write("0123456789abcdef\n");  // 17 bytes: the next line does not fit
    // A flock belongs to the opened descriptor, not to the process. Locking the folder through a
    // descriptor of the test's own therefore blocks the sink just as another process would.
    const int held = ::open(logs().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const fs::path aside = logs() / "error-2021-06-16T08-15-30.000.log";
    // Plays the other process's half of a rotation. The sink's open file follows the rename, so it
    // has to notice that the path no longer names that file.
    if (moved) fs::rename(logs() / "error.log", aside);
    // In the full case 17 + 4 = 21 bytes pass the limit of 20, so this line would rotate if the
    // lock were free. In the moved case it starts the new file.
    file->Write("one\n");
    file->Write("two\n");
    if (moved) {
      EXPECT_THAT(listFolder(logs()), ::testing::ElementsAre(aside.filename().string(), "error.log"));
      EXPECT_EQ(readFile(aside), "0123456789abcdef\n");
      EXPECT_EQ(readFile(logs() / "error.log"), "one\ntwo\n");
    } else {
      EXPECT_THAT(listFolder(logs()), ::testing::ElementsAre("error.log"));
      EXPECT_EQ(readFile(logs() / "error.log"), "0123456789abcdef\none\ntwo\n");
    }
    // The holder goes on: the next line rotates if the file is still past its size.
    ::close(held);
    // In the full case the file stands at 25 bytes, so the rotation that was put off happens now
    // and "three" starts a new file. In the moved case 8 + 6 = 14 bytes still fit, and the line
    // joins the other two.
    file->Write("three\n");
    file->WaitIdle();
    std::string all;
    // The sorted names put the backup before the live file, so joining the contents gives the
    // lines in the order they were written.
    for (const std::string& name : listFolder(logs())) all += readFile(logs() / name);
    EXPECT_EQ(all, "0123456789abcdef\none\ntwo\nthree\n");
    EXPECT_EQ(readFile(logs() / "error.log"), moved ? "one\ntwo\nthree\n" : "three\n");
  }
}

TEST_F(LoggerRotatingFile, CleanUpByAgeAndCount) {
  struct Case {
    const char* name;
    std::int64_t backups, days;
    std::vector<std::string> remaining;
  };
  // The files are created while the test runs, so their ages can only come from the stamps in
  // their names, counted back from the pinned 16 June 2021. The last two names carry no such stamp
  // and have to survive every row.
  const std::vector<std::string> present = {
      "error-2000-01-01T00-00-00.000.log.gz",  // years old
      "error-2021-05-01T00-00-00.000.log",     // 46 days old
      "error-2021-06-10T00-00-00.000.log",
      "error-2021-06-10T00-00-00.000.log.gz",  // the same backup half compressed: counts once
      "error-2021-06-15T00-00-00.000.log",    "error-not-a-time.log", "notes.txt",
  };
  // By count, the two newest stamps are 15 June and 10 June, and the second covers two files. With
  // both limits a backup has to pass each: the one from 1 May is third and within the count of 3,
  // but at 46 days it is over the 40 allowed.
  const Case cases[] = {
      {"by age",
       0,
       30,
       {"error-2021-06-10T00-00-00.000.log", "error-2021-06-10T00-00-00.000.log.gz",
        "error-2021-06-15T00-00-00.000.log", "error-not-a-time.log", "error.log", "notes.txt"}},
      {"by count",
       2,
       0,
       {"error-2021-06-10T00-00-00.000.log", "error-2021-06-10T00-00-00.000.log.gz",
        "error-2021-06-15T00-00-00.000.log", "error-not-a-time.log", "error.log", "notes.txt"}},
      {"by count and age",
       3,
       40,
       {"error-2021-06-10T00-00-00.000.log", "error-2021-06-10T00-00-00.000.log.gz",
        "error-2021-06-15T00-00-00.000.log", "error-not-a-time.log", "error.log", "notes.txt"}},
      {"keep all",
       0,
       0,
       {"error-2000-01-01T00-00-00.000.log.gz", "error-2021-05-01T00-00-00.000.log",
        "error-2021-06-10T00-00-00.000.log", "error-2021-06-10T00-00-00.000.log.gz",
        "error-2021-06-15T00-00-00.000.log", "error-not-a-time.log", "error.log", "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    for (const std::string& name : present) touch(name);
    auto file = sink(1000, c.backups, c.days, false);
    file->Write("new\n");  // the first open starts the clean-up
    file->WaitIdle();
    EXPECT_EQ(listFolder(logs()), c.remaining);
  }
}

TEST_F(LoggerRotatingFile, CompressionCoversEveryKeptBackup) {
  // Both backups are there before the sink is, so compression has to work from what it finds in
  // the folder and not only from rotations of its own. The expired one is to be deleted and must
  // not come back as a .gz.
  touch("error-2021-06-15T00-00-00.000.log", "kept\n");
  touch("error-2000-01-01T00-00-00.000.log", "expired\n");
  auto file = sink(1000, 0, 30, true);
  file->Write("new\n");
  file->WaitIdle();
  EXPECT_THAT(listFolder(logs()), ::testing::ElementsAre("error-2021-06-15T00-00-00.000.log.gz", "error.log"));
  EXPECT_EQ(readGzip(logs() / "error-2021-06-15T00-00-00.000.log.gz"), "kept\n");
}

TEST_F(LoggerRotatingFile, AnEntryLargerThanTheFileIsRefused) {
  auto file = sink(10, 0, 0, false);
  try {
    file->Write(std::string(11, 'x'));
    // Reached only when the write did not throw; without it the test would pass with no check
    // made.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "write length 11 exceeds maximum file size 10");
  }
  // The refusal comes before anything is written, so the sink stays usable and the file holds this
  // line alone.
  file->Write("fits\n");
  EXPECT_EQ(readFile(logs() / "error.log"), "fits\n");
}

TEST_F(LoggerRotatingFile, LinesFromManyThreadsNeverInterleave) {
  // Lines have 31 bytes, so 132 of them (4,092 bytes) fill a file. The 1,600 lines therefore cause
  // 12 rotations while the threads are still competing for the sink.
  auto file = sink(4096, 0, 0, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The sink is captured by reference, which holds because the threads are joined before it goes
    // out of scope; the thread number is copied.
    threads.emplace_back([&file, t] {
      const std::string line = std::string(30, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 200; ++i) file->Write(line);
    });
  }
  for (auto& th : threads) th.join();
  file->WaitIdle();
  std::size_t total = 0;
  for (const std::string& name : listFolder(logs())) {
    for (const std::string& line : lines(readFile(logs() / name))) {
      ASSERT_EQ(line.size(), 30u);
      // Each thread writes a single repeated letter, so a second letter in a line means that two
      // writes were mixed.
      EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
      ++total;
    }
  }
  // Checked over the backups and the live file together, so a line lost during a rotation would be
  // missed here.
  EXPECT_EQ(total, 8u * 200u);
}

}  // namespace
}  // namespace config
