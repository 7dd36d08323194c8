// Saving the PEM files and adding the authority's certificates to the machine's trust store.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "certora/certs.h"
#include "certora/ossl.h"
#include "pkg/config/logger.h"
#include "storix/storix.h"

extern char** environ;

namespace certora {
namespace {

Error fromStorix(const storix::Error& e) { return Error{e.text, 0, e.code, nullptr}; }

Error systemError(std::string text, int err) {
  std::error_code code(err, std::generic_category());
  return Error{std::move(text) + ": " + code.message(), 0, code, nullptr};
}

// Creates folder and its missing parents with mode 0755, the last one with lastMode. With
// `narrow`, an existing last folder is brought to lastMode too.
Result<void> makeFolders(const std::filesystem::path& folder, mode_t lastMode, bool narrow) {
  std::filesystem::path prefix;
  const auto last = std::prev(folder.end());
  for (auto it = folder.begin(); it != folder.end(); ++it) {
    prefix /= *it;
    if (it->empty() || *it == "/") continue;
    const mode_t mode = it == last ? lastMode : 0755;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir's mode passes through the umask; the folder gets exactly the mode asked for.
      if (::chmod(prefix.c_str(), mode) != 0) return std::unexpected(systemError("chmod " + prefix.string(), errno));
      continue;
    }
    if (errno != EEXIST) return std::unexpected(systemError("mkdir " + prefix.string(), errno));
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(systemError("stat " + prefix.string(), errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(systemError("mkdir " + prefix.string(), ENOTDIR));
    if (it == last && narrow && (st.st_mode & 07777) != lastMode) {
      config::log.Infof("setting the permissions of %s to %o", prefix.string(), static_cast<unsigned>(lastMode));
      if (::chmod(prefix.c_str(), lastMode) != 0)
        return std::unexpected(systemError("chmod " + prefix.string(), errno));
    }
  }
  return {};
}

// The file's folder: 0755, or 0700 for a private key so that no one else can list or swap it.
Result<void> prepareFolder(const std::string& path, bool secret) {
  const std::filesystem::path file(path);
  const auto folder = file.parent_path();
  if (folder.empty()) return {};
  auto made = makeFolders(folder, secret ? 0700 : 0755, secret);
  if (!made) {
    return Wrap("unable to create directory " + folder.string() + " to hold " + file.filename().string(), made.error());
  }
  return {};
}

struct Ran {
  bool started = false;
  int status = 0;  // wait status
  int spawnError = 0;
  std::string output;  // standard output and standard error together
};

Ran runCollect(const std::vector<std::string>& args) {
  Ran ran;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ran.spawnError = errno;
    return ran;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ran.spawnError = rc;
    return ran;
  }
  ran.started = true;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(pid, &ran.status, 0) < 0 && errno == EINTR) {
  }
  return ran;
}

}  // namespace

Result<void> Certs::Persist(PemFiles which) {
  struct Item {
    PemFiles bit;
    const std::string& data;
    const std::string& path;
    const char* what;
    bool secret;
  };
  const Item items[] = {
      {kPemCsr, csr_, paths_.csr, "csr", false},
      {kPemKey, key_, paths_.key, "key", true},
      {kPemCert, cert_, paths_.cert, "cert", false},
  };
  for (const auto& item : items) {
    if ((which & item.bit) == 0) continue;
    const std::string context = std::string("could not create ") + item.what;
    if (auto ready = prepareFolder(item.path, item.secret); !ready) return Wrap(context, ready.error());
    if (auto saved = storix::Save(item.path, item.data, item.secret ? 0600 : 0644); !saved) {
      return Wrap(context, fromStorix(saved.error()));
    }
  }
  return {};
}

Result<void> Certs::Install(CaKind kind, MachineCertStore& store) {
  if (cert_.empty()) return Fail("no certificate found to install");
  const char* name = kind == CaKind::kRoot ? "root" : kind == CaKind::kIntermediate ? "ca" : nullptr;
  if (name == nullptr) return Fail("CA must be root or intermediate");
  return store.Add(name, cert_);
}

TrustFolderStore::TrustFolderStore() = default;
TrustFolderStore::TrustFolderStore(Options options) : options_(std::move(options)) {}

Result<void> TrustFolderStore::Add(std::string_view store, std::string_view certificate_pem) {
  const char* kind = store == "root" ? "root" : store == "ca" ? "intermediate" : nullptr;
  if (kind == nullptr) return Fail("unknown certificate store \"" + std::string(store) + "\"");

  // Only certificates reach the trust folder, freshly encoded: whatever else the text held
  // (comments, a stray key) stays out of a folder every program on the machine reads.
  ossl::Bio in = ossl::MemoryOf(certificate_pem);
  ossl::Bio out(BIO_new(BIO_s_mem()));
  int count = 0;
  while (in && out) {
    ossl::Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (!PEM_write_bio_X509(out.get(), cert.get())) return Fail(ossl::ErrorText("cannot encode the certificate"));
    ++count;
  }
  ERR_clear_error();
  if (count == 0) return Fail("could not install certificate: the text holds no PEM certificate");

  const std::string file = options_.folder + "/" + options_.name + "-" + kind + ".crt";
  if (auto ready = prepareFolder(file, false); !ready) return std::unexpected(ready.error());
  if (auto saved = storix::Save(file, ossl::Drain(out.get()), 0644); !saved) {
    return Wrap("could not install certificate", fromStorix(saved.error()));
  }
  if (options_.command.empty()) return {};

  Ran ran = runCollect(options_.command);
  std::string cause;
  if (!ran.started) {
    cause = std::generic_category().message(ran.spawnError);
  } else if (WIFEXITED(ran.status) && WEXITSTATUS(ran.status) != 0) {
    cause = "exit status " + std::to_string(WEXITSTATUS(ran.status));
  } else if (WIFSIGNALED(ran.status)) {
    cause = std::string("signal: ") + ::strsignal(WTERMSIG(ran.status));
  } else {
    return {};
  }
  Error e{"could not install certificate: Output: " + ran.output + ": " + cause, 0, {}, nullptr};
  if (!ran.started) e.sys = std::error_code(ran.spawnError, std::generic_category());
  return std::unexpected(std::move(e));
}

}  // namespace certora
