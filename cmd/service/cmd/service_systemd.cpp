/*
 * Registers and controls the program as a systemd unit by writing the unit file itself and leaving
 * the rest to systemctl. Each SystemdManager operation first checks the name, then looks for the
 * unit file, whose presence is what counts as installed, and only then runs systemctl. Commands go
 * through Systemctl to runProgram, which starts the process without a shell and collects its
 * output; failures travel back as ServiceError values. Install and Uninstall change the file and
 * reload systemd in a fixed order, while Start and Stop read the unit's state before they send a
 * request.
 */
#include "cmd/service/cmd/service_systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/pkg/text/text.h"

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Applies when no time-out is set and systemctl shows none that ParseTimespan can read, such as
// "infinity".
constexpr milliseconds kDefaultStopTimeout{20000};

ServiceError failed(std::string text) { return {ServiceFault::Failed, std::move(text)}; }

std::string unitName(const ServiceConfig& config) { return config.name + ".service"; }

// A value on one line of a unit file: no line breaks, no continuation, no specifiers.
std::string unitValue(std::string_view text) {
  // "50% done\n" becomes "50%% done": the percent sign is doubled, the line break turns into a
  // blank, and blanks at the end are dropped. A backslash at the end is dropped too, since it
  // would join the next line of the unit to this one.
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      out += ' ';
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Output {
  int status = 0;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

// The comparisons of unit states rely on this, because systemctl ends its output with a line
// break. The casts are needed since isspace is undefined for negative char values.
void trim(std::string& text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  text.erase(0, start);
}

// Runs the program directly (no shell) and collects what it writes.
config::Result<Output> runProgram(const std::string& program, const std::vector<std::string>& args) {
  // Index 0 is the end to read, index 1 the end to write. O_CLOEXEC keeps the original descriptors
  // out of the child; the copies made by dup2 stay open there.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return config::Fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    close(out[0]);
    close(out[1]);
    return config::Fail(std::string("pipe: ") + std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as its input the child cannot wait for something typed at the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The pointers borrow from `program` and `args`, which outlive the spawn call. The list has to
  // end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value here, not errno. A program name without a slash is
  // searched for in PATH.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its copies of the write ends; otherwise read would never report the
  // end of the output and the loop below would not finish.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return config::Fail("cannot run " + program + ": " + std::strerror(rc));
  }

  Output result;
  // Both pipes are watched together. Reading one to its end first could hang: the child may be
  // blocked on the other once that is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished pipe stays in the array as -1. Any event
      // leads to a read, because a hang-up may still leave data to collect.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes what is still open when poll itself failed.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Collects the child's status so that it does not stay behind as a zombie; a signal that
  // interrupts the wait only repeats it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return config::Fail("wait for " + program + ": " + std::strerror(errno));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  trim(result.out);
  trim(result.err);
  return result;
}

// Keeps a reference to the settings, so an object must not outlive the manager that made it; the
// methods below use it as a local variable.
class Systemctl {
 public:
  explicit Systemctl(const SystemdSettings& settings) : settings_(settings) {}

  // The command's output; a failure to run it or a non-zero status is an error.
  std::expected<std::string, ServiceError> operator()(const std::vector<std::string>& args) const {
    auto ran = runProgram(settings_.systemctl, args);
    if (!ran) return std::unexpected(failed(ran.error().text));
    if (ran->status != 0) {
      std::string text = "systemctl";
      for (const auto& a : args) text += " " + a;
      text += ran->status < 0 ? ": ended by a signal" : ": exit status " + std::to_string(ran->status);
      // Standard error usually holds the reason; standard output is used when that is empty.
      const std::string& why = ran->err.empty() ? ran->out : ran->err;
      if (!why.empty()) text += ": " + why;
      return std::unexpected(failed(std::move(text)));
    }
    return ran->out;
  }

  // The unit's state as is-active prints it ("active", "inactive", "deactivating", ...); its
  // exit status only repeats whether that is "active".
  std::expected<std::string, ServiceError> state(const std::string& unit) const {
    // Goes past operator(), which would turn the non-zero status of an inactive unit into an
    // error.
    auto ran = runProgram(settings_.systemctl, {"is-active", unit});
    if (!ran) return std::unexpected(failed(ran.error().text));
    return ran->out;
  }

 private:
  const SystemdSettings& settings_;
};

// "deactivating" counts as running so that Stop goes on waiting for the end. Any other text,
// "failed" or an empty one included, counts as stopped.
bool running(const std::string& state) {
  return state == "active" || state == "activating" || state == "reloading" || state == "deactivating";
}

bool stopped(const std::string& state) { return !running(state); }

}  // namespace

SystemdManager::SystemdManager(SystemdSettings settings) : settings_(std::move(settings)) {}

// Makes one word of an ExecStart line, where systemd expands % and $ and splits at blanks. The
// argument a"b$ becomes "a\"b$$", and an empty one becomes "", which keeps its place in the line.
std::string SystemdQuote(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // A control character such as 0x01 is written as \x01. Bytes from 0x80 up pass unchanged,
        // because `u` is unsigned, so UTF-8 text is kept.
        if (u < 0x20 || u == 0x7f) {
          out += "\\x";
          text::AppendHex(out, u, 2);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string UnitText(const ServiceConfig& config) {
  std::string display = config.display_name.empty() ? config.name : config.display_name;
  std::string text;
  if (!config.description.empty()) text += "# " + unitValue(config.description) + "\n";
  text += "[Unit]\n";
  text += "Description=" + unitValue(display) + "\n";
  if (!config.dependencies.empty()) {
    std::string units;
    for (const auto& d : config.dependencies) units += (units.empty() ? "" : " ") + unitValue(d);
    // Wants starts the units along with this one, but does not make it fail with them; After only
    // sets the order. Both are needed to have them started, and started first.
    text += "Wants=" + units + "\n";
    text += "After=" + units + "\n";
  }
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + SystemdQuote(config.executable);
  for (const auto& a : config.arguments) text += " " + SystemdQuote(a);
  text += "\n";
  // A server that ends by a failure (a store that was not up yet, a crash) is started again; a
  // stop asked of it is not a failure.
  text += "Restart=on-failure\n";
  text += "RestartSec=5s\n";
  text += "SyslogIdentifier=" + config.name + "\n";
  // One descriptor per connection: the default soft limit of 1,024 is too few for a server.
  text += "LimitNOFILE=65536\n";
  text += "\n[Install]\n";
  // This section is what systemctl enable acts on; without it the unit would not start with the
  // system.
  text += "WantedBy=multi-user.target\n";
  return text;
}

// Adds up parts made of a number and a unit: "1min 30s" is 60,000 + 30,000 = 90,000 ms. Text that
// does not fit gives no value instead of a partial sum.
std::optional<milliseconds> ParseTimespan(std::string_view text) {
  struct Unit {
    std::string_view name;
    double ms;
  };
  static const Unit units[] = {
      {"usec", 0.001},      {"us", 0.001},       {"\xc2\xb5s", 0.001}, {"msec", 1},        {"ms", 1},
      {"seconds", 1000},    {"second", 1000},    {"sec", 1000},        {"s", 1000},        {"minutes", 60000},
      {"minute", 60000},    {"min", 60000},      {"m", 60000},         {"hours", 3600000}, {"hour", 3600000},
      {"hr", 3600000},      {"h", 3600000},      {"days", 86400000},   {"day", 86400000},  {"d", 86400000},
      {"weeks", 604800000}, {"week", 604800000}, {"w", 604800000},
  };
  double total = 0;
  bool any = false;
  std::size_t i = 0;
  auto blank = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  blank();
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    // Each part has to begin with a number, so "infinity" ends here.
    if (i == start) return std::nullopt;
    double number = 0;
    // stod throws for text such as "." and for numbers out of range.
    try {
      number = std::stod(std::string(text.substr(start, i - start)));
    } catch (...) {
      return std::nullopt;
    }
    blank();
    std::size_t word = i;
    // The unit's name also ends at a digit, so "1min30s" reads the same as "1min 30s".
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != ' ' && text[i] != '\t')
      ++i;
    std::string_view name = text.substr(word, i - word);
    double factor = 0;
    if (name.empty()) factor = 1000;  // a bare number counts seconds
    for (const auto& u : units)
      if (u.name == name) factor = u.ms;
    if (factor == 0) return std::nullopt;
    total += number * factor;
    any = true;
    blank();
  }
  if (!any || !std::isfinite(total)) return std::nullopt;
  // Fractions of a millisecond are cut off: "1500us" is 1.5 and gives 1 ms.
  return milliseconds(static_cast<long long>(total));
}

ServiceResult SystemdManager::Install(const ServiceConfig& config) {
  if (auto ok = CheckServiceConfig(config); !ok) return std::unexpected(failed(ok.error().text));
  if (config.executable.empty() || config.executable.front() != '/')
    return std::unexpected(failed("the program's path \"" + config.executable + "\" is not absolute"));
  const std::string unit = unitName(config);
  const fs::path file = fs::path(settings_.unit_dir) / unit;
  std::error_code ec;
  // Looks at the entry itself, not at what it links to, so a link with a missing target also
  // counts as existing.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found)
    return std::unexpected(failed("service " + config.name + " already exists"));

  const std::string text = UnitText(config);
  // O_EXCL lets the creation fail if the file has appeared since the check above, so an existing
  // unit is not overwritten.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(failed("service " + config.name + " already exists"));
    return std::unexpected(failed("cannot write " + file.string() + ": " + std::strerror(errno)));
  }
  // The unit is read by the service manager whatever this process's umask says.
  bool written = fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    // write may take only part of the text; the next round goes on from `done`.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // Kept before close can change errno. An error of close itself counts only when the writing had
  // succeeded, so the first cause is the one reported.
  int writeErr = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    writeErr = errno;
  }
  if (!written) {
    // A file left half written would make the next install fail as "already exists".
    fs::remove(file, ec);
    return std::unexpected(failed("cannot write " + file.string() + ": " + std::strerror(writeErr)));
  }

  Systemctl systemctl(settings_);
  // systemd has to read the new file before the unit is enabled. A failed reload skips the
  // enabling and leads to the same undoing; the service is not started here.
  auto registered = systemctl({"daemon-reload"});
  if (registered) registered = systemctl({"enable", unit});
  if (!registered) {
    // Undone, so that a later install is not refused as "already exists".
    fs::remove(file, ec);
    (void)systemctl({"daemon-reload"});
    return std::unexpected(registered.error());
  }
  return {};
}

ServiceResult SystemdManager::Uninstall(const ServiceConfig& config) {
  if (auto ok = CheckServiceConfig(config); !ok) return std::unexpected(failed(ok.error().text));
  const std::string unit = unitName(config);
  const fs::path file = fs::path(settings_.unit_dir) / unit;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found)
    return std::unexpected(ServiceError{ServiceFault::NotInstalled, "service " + config.name + " is not installed"});
  Systemctl systemctl(settings_);
  // Comes before the file is removed, because disable works from the unit. If it fails, the file
  // stays and the removal can be tried again.
  if (auto ok = systemctl({"disable", unit}); !ok) return std::unexpected(ok.error());
  // remove gives false without an error when the file is already gone, which is as good as
  // removed.
  if (!fs::remove(file, ec) && ec)
    return std::unexpected(failed("cannot remove " + file.string() + ": " + ec.message()));
  if (auto ok = systemctl({"daemon-reload"}); !ok) return std::unexpected(ok.error());
  return {};
}

ServiceResult SystemdManager::Start(const ServiceConfig& config) {
  if (auto ok = CheckServiceConfig(config); !ok) return std::unexpected(failed(ok.error().text));
  const std::string unit = unitName(config);
  std::error_code ec;
  if (fs::symlink_status(fs::path(settings_.unit_dir) / unit, ec).type() == fs::file_type::not_found)
    return std::unexpected(ServiceError{ServiceFault::NotInstalled, "service " + config.name + " is not installed"});
  Systemctl systemctl(settings_);
  auto state = systemctl.state(unit);
  if (!state) return std::unexpected(state.error());
  // "deactivating" is missing here on purpose of the check: a unit on its way down may be given a
  // new start, as after a Stop that ran into its time limit.
  if (*state == "active" || *state == "activating" || *state == "reloading")
    return std::unexpected(failed("service " + config.name + " is already running"));
  if (auto ok = systemctl({"start", "--no-block", unit}); !ok) return std::unexpected(ok.error());
  return {};
}

ServiceResult SystemdManager::Stop(const ServiceConfig& config) {
  if (auto ok = CheckServiceConfig(config); !ok) return std::unexpected(failed(ok.error().text));
  const std::string unit = unitName(config);
  std::error_code ec;
  if (fs::symlink_status(fs::path(settings_.unit_dir) / unit, ec).type() == fs::file_type::not_found)
    return std::unexpected(ServiceError{ServiceFault::NotInstalled, "service " + config.name + " is not installed"});
  Systemctl systemctl(settings_);
  auto state = systemctl.state(unit);
  if (!state) return std::unexpected(state.error());
  if (!running(*state))
    return std::unexpected(ServiceError{ServiceFault::NotRunning, "service " + config.name + " is not running"});
  // Without --no-block systemctl would itself wait for the stop, and the deadline below would not
  // limit the wait.
  if (auto ok = systemctl({"stop", "--no-block", unit}); !ok) return std::unexpected(ok.error());

  milliseconds limit = kDefaultStopTimeout;
  // A time-out from the settings wins; next comes the unit's own value as systemctl shows it, and
  // last the default.
  if (settings_.stop_timeout) {
    limit = *settings_.stop_timeout;
  } else if (auto shown = systemctl({"show", "--property=TimeoutStopUSec", "--value", unit})) {
    limit = ParseTimespan(*shown).value_or(kDefaultStopTimeout);
  }
  // The steady clock is not moved by changes to the system time. A shown "20s" with an extra of
  // 100 ms gives a wait of up to about 20.1 seconds.
  const auto deadline = std::chrono::steady_clock::now() + limit + settings_.extra;
  while (true) {
    std::this_thread::sleep_for(settings_.poll);
    auto now = systemctl.state(unit);
    // A state that cannot be read ends the wait like the time limit does: the request went out.
    if (!now || stopped(*now)) return {};
    // Tested after the state has been read, so the state is asked for at least once even with a
    // limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) return {};
  }
}

}  // namespace cmd
