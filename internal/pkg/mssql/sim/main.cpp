// mssql-sim: a stand-in for an SQL Server, speaking its wire protocol (TDS 7.4) on a loopback
// port, so that the real client stack (our session, unixODBC, FreeTDS) runs unchanged in tests.
// It answers what its catalogue knows, keeping data in SQLite; see README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "internal/pkg/mssql/sim/catalogue.h"
#include "internal/pkg/mssql/sim/server.h"

namespace {

// Returns the exit status instead of leaving the process, so that main can end with one return
// statement at the point of failure.
int Fail(const std::string& what) {
  std::cerr << "mssql-sim: " << what << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Stand-in for an SQL Server on a loopback port: TDS 7.4 with TLS 1.2, answers from a catalogue.",
               "mssql-sim"};
  std::string listen = "127.0.0.1:0", data = ":memory:", catalogue_name = "test", cert, key, record, password_file;
  mssql::sim::Settings s;
  bool refuse = false;
  int delay_ms = 0;
  app.add_option("--listen", listen, "loopback host:port; port 0 picks a free one")->capture_default_str();
  app.add_option("--data", data, "SQLite file of the catalogue's tables")->capture_default_str();
  app.add_option("--catalogue", catalogue_name, "which statements and procedures it knows")->capture_default_str();
  app.add_option("--user", s.user, "the login it accepts")->required();
  app.add_option("--password", s.password, "that login's password");
  app.add_option("--password-file", password_file, "a file whose first line is the password");
  app.add_option("--cert", cert, "PEM certificate chain for encrypted connections");
  app.add_option("--key", key, "its PEM private key");
  app.add_flag("--refuse-encryption", refuse, "answer that encryption is not supported");
  app.add_flag("--silent", s.silent, "take connections and never answer");
  app.add_option("--delay-ms", delay_ms, "hold back statements containing --delay-match this long");
  app.add_option("--delay-match", s.delay_match, "text of the statements to hold back");
  app.add_option("--record", record, "append what arrives to this file as JSON lines");
  // The macro returns from main itself on a bad option or on a request for help, so nothing below
  // runs with half-read settings.
  CLI11_PARSE(app, argc, argv);
  s.delay = std::chrono::milliseconds(delay_ms);

  // The file wins over --password, because it overwrites the same field. getline drops the
  // newline; an empty file fails here, while a blank first line gives an empty password.
  if (!password_file.empty()) {
    std::ifstream in(password_file);
    if (!in || !std::getline(in, s.password)) return Fail("cannot read " + password_file);
  }
  // With --refuse-encryption s.tls stays null, and that null is what makes a connection answer
  // that encryption is not supported.
  if (!refuse) {
    if (cert.empty() || key.empty()) return Fail("--cert and --key are needed unless --refuse-encryption");
    std::string error;
    s.tls = mssql::sim::MakeTlsContext(cert, key, &error);
    if (s.tls == nullptr) return Fail(error);
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(data.c_str(), &db) != SQLITE_OK) return Fail("cannot open " + data);
  mssql::sim::Catalogue catalogue(db);
  if (auto error = mssql::sim::Install(catalogue_name, catalogue)) return Fail(*error);
  // Settings hold only a pointer. The catalogue, the settings and the recorder are locals of main,
  // and the endless accept loop keeps them alive for the connection threads.
  s.catalogue = &catalogue;
  mssql::sim::Recorder recorder(record);

  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Fail("--listen needs host:port");
  const std::string host = listen.substr(0, colon);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
  if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    return Fail("--listen must name a loopback IPv4 address");
  }
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // Address reuse lets a restarted process bind a fixed port while old connections on it still
  // linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 64) != 0) {
    return Fail("cannot listen on " + listen + ": " + std::strerror(errno));
  }
  // With port 0 the kernel chooses at bind, so the real port has to be read back before it is
  // printed. SIGPIPE is ignored because a write to a closed socket would otherwise kill the whole
  // process.
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  ::signal(SIGPIPE, SIG_IGN);
  // endl flushes, so a parent process reading the pipe learns the port at once.
  std::cout << "mssql-sim listening on " << host << ':' << ntohs(addr.sin_port) << std::endl;

  for (;;) {
    const int fd = ::accept(server, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("accept: ") + std::strerror(errno));
    }
    // fd is captured by value since it changes with each accept; the settings and the recorder are
    // shared by reference.
    std::thread([fd, &s, &recorder] { mssql::sim::Serve(fd, s, recorder); }).detach();
  }
}
