// The real program's run command on free loopback ports: its log lines, the web box on both
// listeners, the stop by signal, and the fatal lines when a port is taken.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/server/connections.h"
#include "pkg/server/listener_testing.h"
#include "pkg/server/token.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/tempdir.h"

namespace server {
namespace {

using ::testing::HasSubstr;

struct Site {
  fixtures::TempDir dir{"run_test"};
  unsigned short http_port = FreePort();
  unsigned short https_port = FreePort();
  std::filesystem::path config = dir.path() / "site.toml";

  // `more`: configuration text appended to the site's own.
  explicit Site(bool https = true, const std::string& more = "") {
    for (const char* f : {"config", "ssl", "log", "data"}) std::filesystem::create_directories(dir.path() / f);
    const std::string d = dir.path().string();
    fixtures::WriteFile(config,
                        "[server]\n"
                        "address = \"127.0.0.1\"\n"
                        "developer_tools = true\n"
                        "token_key = \"3F2B8C1D-9A4E-4B7F-8C2D-1E5A6B7C8D9E\"\n"
                        "[server.http]\nenable = \"true\"\nport = \"" +
                            std::to_string(http_port) +
                            "\"\n"
                            "[server.https]\nenable = \"" +
                            (https ? "true" : "false") + "\"\nport = \"" + std::to_string(https_port) +
                            "\"\n"
                            "[path.linux]\n"
                            "config = \"" +
                            d + "/config\"\nsslCert = \"" + d + "/ssl\"\nsslKey = \"" + d +
                            "/ssl\"\n"
                            "log = \"" +
                            d + "/log\"\ndata = \"" + d + "/data\"\n" + more);
  }

  std::string level = "Info";

  std::vector<std::string> args() const { return {"run", "--config", config.string(), "--terminal", "--level", level}; }
  // The program, its standard error merged into its output.
  fixtures::Process Start() const { return fixtures::Process::Start(RUROVE_BINARY, args(), {.merge_stderr = true}); }
  fixtures::RunResult Run() const { return fixtures::Run(RUROVE_BINARY, args(), {.merge_stderr = true}); }

  // The program names its ports before it binds them: whether both take connections now (the
  // bound only guards against a hang).
  bool Listening() const { return Accepts(http_port) && Accepts(https_port); }
  // Whether the port accepts a connection within about 30 s: the program names a port before its
  // listener is bound.
  static bool Accepts(unsigned short port) {
    for (int i = 0; i < 3000; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (open) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// A socket that holds a port.
struct Holder {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  explicit Holder(unsigned short port) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0)
      ADD_FAILURE() << "cannot hold port " << port;
  }
  ~Holder() { close(fd); }
};

// The server raises its soft descriptor limit to the hard one before it listens.
TEST(RunTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = own;
  low.rlim_cur = 256;  // the child starts with this
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Site site(false);
  fixtures::Process child = site.Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  std::string seen;
  ASSERT_TRUE(child.WaitFor("listen: http://", &seen)) << seen;
  std::ifstream limits("/proc/" + std::to_string(child.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
  EXPECT_EQ(child.Stop(SIGTERM), 0);
}

TEST(RunTest, ServesTheWebBoxUntilASignal) {
  const std::string index =
      fixtures::ReadFile(std::filesystem::path(RUROVE_SOURCE_DIR) / "web" / RUROVE_BRAND / "index.html");
  ASSERT_FALSE(index.empty());
  const std::string host = Hostname().value();
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    Site site;
    fixtures::Process child = site.Start();
    std::string seen;
    ASSERT_TRUE(child.WaitFor("listen: grpc://", &seen)) << seen;
    ASSERT_TRUE(site.Listening());
    const std::string https = std::to_string(site.https_port);
    EXPECT_THAT(seen, HasSubstr("service started in terminal."));
    EXPECT_THAT(seen, HasSubstr("service run in terminal."));
    EXPECT_THAT(seen, HasSubstr("listen: http://127.0.0.1:" + std::to_string(site.http_port)));
    // 127.0.0.1 stands for the machine in what clients are shown; the listener stays on loopback.
    EXPECT_THAT(seen, HasSubstr("listen: https://" + host + ":" + https));
    EXPECT_THAT(seen, HasSubstr("listen: grpc://" + host + ":" + https));
    EXPECT_LT(seen.find("listen: https://"), seen.find("listen: grpc://"));

    // The localhost pair made at first start is what the TLS port presents.
    const std::string cert = (site.dir.path() / "ssl" / "localhost-cert.pem").string();
    for (const auto& args : {std::vector<std::string>{"https://127.0.0.1:" + https + "/"},
                             {"--http2", "https://localhost:" + https + "/"},
                             {"http://127.0.0.1:" + std::to_string(site.http_port) + "/"}}) {
      std::vector<std::string> argv = {"-sS", "--cacert", cert};
      argv.insert(argv.end(), args.begin(), args.end());
      fixtures::RunResult o = fixtures::Run(CURL_PROGRAM, argv, {.merge_stderr = true});
      EXPECT_EQ(o.exit_code, 0) << o.out;
      EXPECT_EQ(o.out, index) << args.back();
    }
    // The routes the page names answer.
    for (std::size_t at = index.find("href=\"/"); at != std::string::npos; at = index.find("href=\"/", at + 1)) {
      const std::string path = index.substr(at + 6, index.find('"', at + 6) - (at + 6));
      fixtures::RunResult o = fixtures::Run(CURL_PROGRAM, {"-sS", "--cacert", cert, "-o", "/dev/null", "-w",
                                                           "%{http_code}", "https://127.0.0.1:" + https + path});
      EXPECT_EQ(o.out, "200") << path;
    }

    EXPECT_EQ(child.Stop(signal), 0);
    std::string rest = child.ReadAll();
    EXPECT_THAT(rest, HasSubstr("service stopped in terminal."));
  }
}

// A REST call goes from the listeners through the gateway to the services the run command
// registered, with their store; without HTTPS the gateway has no gRPC server to reach.
TEST(RunTest, GatewayRoutesReachTheRegisteredServices) {
  struct Case {
    std::string name;
    bool https, tls;
    std::string path, form;
    int status;
    std::string body;  // a part of it
  };
  const Case cases[] = {
      {"status over TLS", true, true, "/api/v1/ping", "", 200, "\"alive\""},
      {"status over plain HTTP", true, false, "/api/v1/ping", "", 200, "\"alive\""},
      // An empty password is refused before the biometric service is asked, which is not running here.
      {"login on the form mux", true, true, "/api/oauth/token", "grant_type=password&username=nobody&password=", 403,
       "{\"code\":7,\"message\":\"Usuario o contrase\u00f1a Invalidos\""},
      {"no gRPC server without HTTPS", false, false, "/api/v1/ping", "", 503,
       "no gRPC server at " + Hostname().value() + ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.https);
    fixtures::Process child = site.Start();
    std::string seen;
    ASSERT_TRUE(child.WaitFor(c.https ? "listen: grpc://" : "listen: http://", &seen)) << seen;
    ASSERT_TRUE(Site::Accepts(c.tls ? site.https_port : site.http_port));
    const std::string cert = (site.dir.path() / "ssl" / "localhost-cert.pem").string();
    std::vector<std::string> argv = {"-sS", "--cacert", cert, "-w", "\n%{http_code}"};
    if (!c.form.empty()) argv.insert(argv.end(), {"-d", c.form});
    argv.push_back((c.tls ? "https://127.0.0.1:" + std::to_string(site.https_port)
                          : "http://127.0.0.1:" + std::to_string(site.http_port)) +
                   c.path);
    fixtures::RunResult o = fixtures::Run(CURL_PROGRAM, argv, {.merge_stderr = true});
    EXPECT_EQ(o.exit_code, 0) << o.out;
    EXPECT_THAT(o.out, HasSubstr(c.body));
    EXPECT_THAT(o.out, ::testing::EndsWith("\n" + std::to_string(c.status)));
    EXPECT_EQ(child.Stop(SIGTERM), 0);
  }
}

// An exported list writes the exporter's Debug line through the process logger.
TEST(RunTest, AnExportWritesItsDebugLine) {
  Site site;
  site.level = "Debug";
  fixtures::Process child = site.Start();
  std::string seen;
  ASSERT_TRUE(child.WaitFor("listen: grpc://", &seen)) << seen;
  ASSERT_TRUE(site.Listening());
  const std::string cert = (site.dir.path() / "ssl" / "localhost-cert.pem").string();
  const std::string token = IssueToken("1", "3F2B8C1D-9A4E-4B7F-8C2D-1E5A6B7C8D9E").value();
  fixtures::RunResult o = fixtures::Run(
      CURL_PROGRAM, {"-sS", "--cacert", cert, "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token,
                     "https://127.0.0.1:" + std::to_string(site.https_port) + "/api/v1/devicegroups?export=EXCEL"});
  EXPECT_THAT(o.out, ::testing::EndsWith("\n200"));
  EXPECT_THAT(o.out, HasSubstr("\"filename\":\"list.deviceGroups.xlsx\""));
  EXPECT_EQ(child.Stop(SIGTERM), 0);
  EXPECT_THAT(child.ReadAll(), HasSubstr("export total records: 0"));
}

constexpr std::string_view kSiteTokenKey = "3F2B8C1D-9A4E-4B7F-8C2D-1E5A6B7C8D9E";

// The CPU time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // utime and stime are the 14th and 15th fields; the second, the name, ends at the last ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A body that costs the server far more to read than to receive: objects of as many members as
// one may have, 12 MiB of them, under a field (the reader builds what a field holds before it
// finds that it is no text; what no field names it only scans).
std::filesystem::path CostlyBody(const std::filesystem::path& dir) {
  std::string object = "{";
  for (int i = 0; i < 10000; ++i) object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  object += "}";
  std::string body = "{\"code\":\"costly\",\"name\":\"costly\",\"description\":[" + object;
  while (body.size() < 12u * 1024 * 1024) body += "," + object;
  body += "]}";
  const auto path = dir / "costly.json";
  fixtures::WriteFile(path, body);
  return path;
}

// A sanitizer's instrumentation weighs each path by its own measure (every allocation of the
// body's parse records its stack, the receipt's TLS does little of that): under one, the CPU
// shares of the two paths say nothing of the server's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedCost = true;
#else
constexpr bool kSanitizedCost = false;
#endif

// A call without a valid token is refused before its body is read: the server spends on it
// what receiving it costs, a small part of what reading the same body costs for a caller with
// a token.
TEST(RunTest, ABodyIsNotReadWithoutAValidToken) {
  Site site;
  fixtures::Process child = site.Start();
  std::string seen;
  ASSERT_TRUE(child.WaitFor("listen: grpc://", &seen)) << seen;
  ASSERT_TRUE(site.Listening());
  const std::string cert = (site.dir.path() / "ssl" / "localhost-cert.pem").string();
  const std::string body = "@" + CostlyBody(site.dir.path()).string();
  auto post = [&](const std::string& authorization, long* ticks) {
    // Over HTTP/1.1, which receives a body at the least cost.
    std::vector<std::string> argv = {
        "-sS",           "--http1.1", "--cacert",     cert, "-o",
        "/dev/null",     "-w",        "%{http_code}", "-H", "Content-Type: application/json",
        "--data-binary", body};
    if (!authorization.empty()) argv.insert(argv.end(), {"-H", "Authorization: " + authorization});
    argv.push_back("https://127.0.0.1:" + std::to_string(site.https_port) + "/api/v1/usergroups");
    const long before = CpuTicks(child.pid());
    fixtures::RunResult o = fixtures::Run(CURL_PROGRAM, argv, {.merge_stderr = true});
    *ticks = CpuTicks(child.pid()) - before;
    return o.out;
  };
  long read = 0;
  EXPECT_NE(post("Bearer " + IssueToken("1", kSiteTokenKey).value(), &read), "401");
  for (const std::string& authorization :
       {std::string(), std::string("Bearer not.a.token"), "Bearer " + IssueTokenAt("1", kSiteTokenKey, 1000).value()}) {
    SCOPED_TRACE(authorization);
    long refused = 0;
    EXPECT_EQ(post(authorization, &refused), "401");
    if (!kSanitizedCost) {
      EXPECT_LT(refused * 3, read) << "refused " << refused << " ticks, read " << read << " ticks";
    }
  }
  EXPECT_EQ(child.Stop(SIGTERM), 0);
}

// A stop refuses new connections at once and ends the process within its bound, whatever
// calls still run: here a write held by a lock on the store, which would wait a minute. The
// abandoned call is named; what it never committed is not in the store.
TEST(RunTest, AStopEndsWithinItsBoundWhateverCallsStillRun) {
  Site site(true, "[database]\nparams = \"_busy_timeout=60000\"\n");
  site.level = "Debug";
  fixtures::Process child = site.Start();
  std::string seen;
  ASSERT_TRUE(child.WaitFor("listen: grpc://", &seen)) << seen;
  ASSERT_TRUE(site.Listening());
  const std::string store = (site.dir.path() / "data" / "rurove.db").string();
  fixtures::Process lock =
      fixtures::Process::Start("/usr/bin/python3", {"-c",
                                                    "import sqlite3, sys, time\n"
                                                    "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                                    "c.execute('BEGIN IMMEDIATE')\n"
                                                    "print('locked', flush=True)\n"
                                                    "time.sleep(300)\n",
                                                    store});
  ASSERT_TRUE(lock.WaitFor("locked"));

  const std::string cert = (site.dir.path() / "ssl" / "localhost-cert.pem").string();
  fixtures::Process call = fixtures::Process::Start(
      CURL_PROGRAM, {"-sS", "--cacert", cert, "-H", "Authorization: Bearer " + IssueToken("1", kSiteTokenKey).value(),
                     "-H", "Content-Type: application/json", "-d", R"({"code":"held","name":"held"})",
                     "https://127.0.0.1:" + std::to_string(site.https_port) + "/api/v1/usergroups"});
  // The caller's rights are read just before the handler runs.
  ASSERT_TRUE(child.WaitFor("map[usergroups:", &seen)) << seen;

  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  // Refused while the held call keeps the process alive.
  bool refused = false;
  for (int i = 0; i < 100 && !refused && !child.Exited(); ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(site.https_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    close(fd);
    if (!refused) usleep(20000);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(child.Exited());
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
  EXPECT_THAT(child.ReadAll(), HasSubstr("stop: 1 calls still running after 8s are abandoned: "
                                         "/Rurove.api.usergroups.UserGroups/SetUserGroup from ipv4:127.0.0.1:"));
  call.Wait();
  lock.Stop(SIGTERM);

  fixtures::RunResult check =
      fixtures::Run("/usr/bin/python3",
                    {"-c",
                     "import sqlite3, sys\n"
                     "c = sqlite3.connect(sys.argv[1])\n"
                     "print(c.execute('PRAGMA integrity_check').fetchone()[0])\n"
                     "print(c.execute(\"SELECT count(*) FROM identity_group WHERE code = 'held'\").fetchone()[0])\n",
                     store});
  EXPECT_EQ(check.out, "ok\n0\n") << check.err;
}

TEST(RunTest, ATakenPortEndsTheProcess) {
  struct Case {
    std::string name;
    bool http_taken;
    std::string fatal;
  };
  const Case cases[] = {
      {"plain port", true, "fail to start server: listen tcp 127.0.0.1:"},
      {"TLS port", false, "fail to start https server: listen tcp 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    Holder holder(c.http_taken ? site.http_port : site.https_port);
    fixtures::RunResult o = site.Run();
    EXPECT_EQ(o.exit_code, 1) << o.out;
    EXPECT_THAT(o.out, HasSubstr(c.fatal));
    EXPECT_THAT(o.out, HasSubstr("bind: Address already in use"));
    if (!c.http_taken) {
      // Both TLS lines come before the failure.
      EXPECT_LT(o.out.find("listen: grpc://"), o.out.find("fail to start https server"));
    }
  }
}

}  // namespace
}  // namespace server
