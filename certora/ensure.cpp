#include "certora/ensure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <thread>

#include "pkg/config/logger.h"

namespace certora {
namespace {

Result<std::string> hostName(const EnsureOptions& o) {
  if (!o.host_name.empty()) return o.host_name;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) {
    std::error_code code(errno, std::generic_category());
    return Wrap("cannot get hostname", Error{code.message(), 0, code, nullptr});
  }
  return std::string(buf);
}

// Only "does not exist" counts as missing; any other answer of the look-up counts as present,
// so that a file that cannot be inspected is never replaced.
bool certificateMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<void> Ensure(const EnsureOptions& o) {
  if (o.store == nullptr) return Fail("no machine certificate store given");
  std::ostream& out = o.out ? *o.out : std::cout;

  config::log.Info("Checking root certificate");
  if (auto r = FromCertificate(o.root_pem)->Install(CaKind::kRoot, *o.store); !r) {
    return Wrap("could not install root certificate", r.error());
  }
  config::log.Info("root certificate installed");

  if (auto r = FromCertificate(o.intermediate_pem)->Install(CaKind::kIntermediate, *o.store); !r) {
    return Wrap("could not install intermediate certificate", r.error());
  }
  config::log.Info("intermediate certificate installed");

  config::log.Info("checking private certs");
  if (certificateMissing(o.files.cert)) {
    config::log.Info("cert.pem files does not exist");
    auto host = hostName(o);
    if (!host) return std::unexpected(host.error());

    config::log.Info("generating new CSR");
    auto manager = NewCSR(*host, {*host}, o.ou);
    if (!manager) return Wrap("could not generate new CSR", manager.error());

    config::log.Info("generating cert");
    if (auto r = (*manager)->Renew(o.remote); !r) return Wrap("could not generate CERT", r.error());

    config::log.Info("persisting certificates");
    (*manager)->SetPaths(o.files);
    if (auto r = (*manager)->Persist(kPemAll); !r) return Wrap("could not persist certificates", r.error());
  }

  out << "Certificates installed successfully\n" << std::flush;
  return {};
}

int EnsureCommand(const EnsureOptions& o) {
  auto done = Ensure(o);
  if (done) return 0;
  if (!o.silent) config::log.Fatal(done.error().text);
  config::log.Error(done.error().text);
  std::ostream& out = o.out ? *o.out : std::cout;
  out << "There has been some errors, please check the log\n"
      << "Will Resume in 5 seconds\n"
      << std::flush;
  std::this_thread::sleep_for(o.resume_delay);
  return 0;
}

}  // namespace certora
