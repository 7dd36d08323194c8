/*
 * Switches the developer tools on or off in the site's TOML file and opens the server's address
 * through launchor. DeveloperAction dispatches on the parsed flags; enabling goes through
 * updateSite, which reads the file, sets the one value and replaces the file, so a file that can't
 * be read or parsed stops the run before anything is written. ActivateTools changes the file
 * alone, while OpenTools and ToolsURL read config::server_settings, which has to be filled
 * beforehand. Failures of the file and of the opener travel back as config::Result, and
 * DeveloperAction decides whether they end the process.
 */
#include "cmd/service/cmd/developer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include <toml++/toml.h>

#include "cmd/service/cmd/root.h"
#include "internal/pkg/text/text.h"
#include "launchor/launchor.h"
#include "pkg/config/logger.h"
#include "pkg/config/settings.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUpdateFailed = "could not update developer tools";

toml::array lowerArray(const toml::array& in);

// The same node with every key of every table in lower case. Two keys that differ only in case
// end up as one; tables under them are merged.
toml::table lowerTable(const toml::table& in) {
  toml::table out;
  for (const auto& [key, node] : in) {
    std::string name = text::ToLower(key.str());
    if (const auto* table = node.as_table()) {
      toml::table lowered = lowerTable(*table);
      if (auto* existing = out.get_as<toml::table>(name)) {
        for (auto&& [k, v] : lowered) existing->insert_or_assign(k, std::move(v));
      } else {
        out.insert_or_assign(name, std::move(lowered));
      }
    } else if (const auto* array = node.as_array()) {
      out.insert_or_assign(name, lowerArray(*array));
    } else {
      // toml++ iterates a table in key order, so of "Address" and "address" the second comes later
      // and its value is the one kept.
      out.insert_or_assign(name, node);
    }
  }
  return out;
}

toml::array lowerArray(const toml::array& in) {
  toml::array out;
  for (const auto& node : in) {
    if (const auto* table = node.as_table())
      out.push_back(lowerTable(*table));
    else if (const auto* array = node.as_array())
      out.push_back(lowerArray(*array));
    else
      out.push_back(node);
  }
  return out;
}

// What readSite found: info holds meaningful data only while exists is true, and a missing file
// leaves settings empty.
struct SiteFile {
  bool exists = false;
  struct stat info {};
  toml::table settings;
};

config::Result<SiteFile> readSite(const fs::path& file) {
  SiteFile site;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return site;  // no site file yet: nothing to keep
    return config::Fail("open " + file.string() + ": " + std::strerror(errno));
  }
  site.exists = true;
  std::string text;
  // Taken from the open descriptor, so mode and owner belong to the very file whose text is read.
  bool readFailed = fstat(fd, &site.info) != 0;
  char buf[8192];
  while (!readFailed) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  int err = errno;
  ::close(fd);
  if (readFailed) return config::Fail("read " + file.string() + ": " + std::strerror(err));
  try {
    site.settings = lowerTable(toml::parse(text, file.string()));
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return config::Fail(file.string() + ": line " + std::to_string(where.line) + ", column " +
                        std::to_string(where.column) + ": " + std::string(e.description()));
  }
  return site;
}

// Replaces the file by a complete new one, so that a failure half-way leaves the old file whole.
// An existing file keeps its mode and owner; a new one is readable by its owner only, because
// the site file holds the token key and the database passwords.
config::Result<void> writeSite(const fs::path& file, const SiteFile& site, const std::string& text) {
  // The temporary file sits in the same folder because rename() cannot cross file systems; mkstemp
  // fills in the X's, so later messages show the real name.
  std::string temp = (file.parent_path() / ".app.toml.XXXXXX").string();
  int fd = mkstemp(temp.data());
  if (fd < 0) return config::Fail("create " + temp + ": " + std::strerror(errno));
  // For failures while fd is still open; errno is saved first since close() and unlink() may
  // change it.
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return config::Fail(what + " " + temp + ": " + std::strerror(err));
  };
  // The mask drops the file type bits of st_mode: 0100640 becomes 0640.
  mode_t mode = site.exists ? (site.info.st_mode & 07777) : 0600;
  if (fchmod(fd, mode) != 0) return fail("chmod");
  // Ownership is changed only when it differs from the process's own, so a user rewriting their
  // own file needs no right to chown.
  if (site.exists && (site.info.st_uid != geteuid() || site.info.st_gid != getegid()) &&
      fchown(fd, site.info.st_uid, site.info.st_gid) != 0)
    return fail("chown");
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // The contents reach the disk before the rename gives them the real name; otherwise a crash
  // could leave the site file short or empty.
  if (fsync(fd) != 0) return fail("sync");
  // The descriptor is gone after close() even on an error, so fail, which would close it again,
  // can't be used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return config::Fail("close " + temp + ": " + std::strerror(err));
  }
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return config::Fail("rename " + temp + " to " + file.string() + ": " + std::strerror(err));
  }
  return {};
}

config::Result<void> updateSite(fs::path file, bool enable) {
  // A linked site file is updated where it lives; the link stays.
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    // The rename in writeSite would replace the link itself, so the path is resolved first.
    fs::path target = fs::weakly_canonical(file, ec);
    if (ec) return config::Fail("resolve " + file.string() + ": " + ec.message());
    file = target;
  }
  auto site = readSite(file);
  if (!site) return std::unexpected(site.error());
  toml::node* server = site->settings.get("server");
  if (server != nullptr && !server->is_table()) return config::Fail(file.string() + ": server is not a table");
  if (server == nullptr) server = &site->settings.insert_or_assign("server", toml::table{}).first->second;
  server->as_table()->insert_or_assign("developer_tools", enable);

  std::ostringstream text;
  // The text is generated from the parsed table, so comments and layout of the old file are not
  // carried over.
  text << toml::toml_formatter(site->settings) << "\n";
  return writeSite(file, *site, text.str());
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0)
    config::log.Fatal(std::string("cannot get hostname: ") + std::strerror(errno));
  // A truncated name need not come back terminated, so the last byte is set by hand.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

}  // namespace

config::Result<void> ActivateTools(bool enable) {
  const fs::path file = config::path_settings.config + "/app.toml";
  if (auto ok = updateSite(file, enable); !ok) return config::Wrap(kUpdateFailed, ok.error());
  std::cout << (enable ? "Developer tools are enabled" : "Developer tools are disabled") << std::endl;
  return {};
}

config::Result<std::string> ToolsURL() {
  const config::ServerSettings& server = config::server_settings;
  if (server.https.enable) {
    std::string host = server.address;
    if (host == "127.0.0.1" || host == "localhost") host = hostName();
    return "https://" + host + ":" + server.https.port;
  }
  // Start-up refuses a configuration with both listeners off, so plain HTTP is on.
  return "http://" + server.address + ":" + server.http.port;
}

config::Result<void> OpenTools(bool open) {
  if (!open) return config::Fail("you just set false to open tools, so not opening");
  if (!config::server_settings.developer_tools) return config::Fail("cannot open tools because they are disabled");
  auto url = ToolsURL();
  if (!url) return std::unexpected(url.error());
  if (auto ok = launchor::Opener{*url}.Start(); !ok) return config::Fail("can't open url: " + ok.error());
  return {};
}

int DeveloperAction(const Parsed& parsed) {
  config::Result<void> done;
  // Tests whether the flag was given, not its value, so --enable=false lands here and writes
  // false.
  if (parsed.enable_given) {
    done = ActivateTools(parsed.enable);
  } else if (parsed.open_given) {
    done = OpenTools(parsed.open);
  } else {
    std::cout << Help(parsed.path) << std::flush;
    return 0;
  }
  if (done) return 0;
  // Fatal ends the process with status 1, so the lines below run only for silent, which logs,
  // pauses and still returns 0.
  if (!parsed.silent) config::log.Fatal(done.error().text);
  config::log.Error(done.error().text);
  std::cout << "There has been some errors, please check the log\nWill Resume in 5 seconds" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 0;
}

}  // namespace cmd
