#include "launchor/launchor.h"
#include "tests/fixtures/tempdir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace launchor {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record a stand-in writes: its argument count, then each argument after a NUL.
std::vector<std::string> arguments(const std::string& record) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = record.find('\0', start);
    parts.push_back(record.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return parts;
}

class Opener : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = handler; }
  void TearDown() override { handler = saved_; }

  // A program that writes its arguments to `record` and ends with `status`.
  std::string standIn(const std::string& name, const fs::path& record, int status = 0) const {
    fs::path script = dir_ / name;
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ printf '%s' \"$#\"; for a in \"$@\"; do printf '\\0%s' \"$a\"; done; } > '"
                          << record.string() << "'\n"
                          << "exit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  fixtures::TempDir tmp_{"launchor_test"};
  const fs::path dir_ = tmp_.path();
  std::string saved_;
};

TEST_F(Opener, InputArrivesAsOneArgumentAndRunsNothing) {
  handler = standIn("open", dir_ / "record");
  const std::string marker = (dir_ / "marker").string();
  const std::string inputs[] = {
      "https://host:8443",
      "https://host/a b c",
      "https://host/x;touch " + marker,
      "https://host/$(touch " + marker + ")",
      "https://host/`touch " + marker + "`",
      "https://host/?a=1&b=2|touch " + marker,
      "https://host/'quoted' \"double\" \\back",
      "https://host/line\nbreak",
      "",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    fs::remove(dir_ / "record");
    ASSERT_TRUE(launchor::Opener{input}.Run()) << input;
    EXPECT_EQ(arguments(slurp(dir_ / "record")), (std::vector<std::string>{"1", input}));
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(Opener, RunWithUsesTheNamedProgram) {
  handler = standIn("open", dir_ / "handler-record");
  std::string program = standIn("browser", dir_ / "record");
  ASSERT_TRUE(launchor::Opener{"https://host/a&b"}.RunWith(program));
  EXPECT_EQ(arguments(slurp(dir_ / "record")), (std::vector<std::string>{"1", "https://host/a&b"}));
  EXPECT_FALSE(fs::exists(dir_ / "handler-record"));
}

TEST_F(Opener, RunReportsFailures) {
  handler = standIn("open", dir_ / "record", 3);
  auto failed = launchor::Opener{"https://host"}.Run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), handler + ": exit status 3");
  // Start does not wait, so the status is not its business.
  handler = "false";
  EXPECT_TRUE(launchor::Opener{"https://host"}.Start());

  handler = (dir_ / "missing").string();
  const launchor::Opener x{"x"};
  for (auto result : {x.Run(), x.Start(), x.StartWith(handler)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot start " + handler + ": No such file or directory");
  }
}

TEST_F(Opener, StartDoesNotWait) {
  // The stand-in writes into a FIFO; reading it blocks until the started program has written.
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  handler = standIn("open", fifo);
  const std::string input = "https://host/a b;$(id)";
  ASSERT_TRUE(launchor::Opener{input}.Start());

  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::string record;
  char buf[256];
  bool writerSeen = false;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Only a stand-in that never runs reaches this bound; it is no measure of anything.
    ASSERT_GT(poll(&p, 1, 60000), 0) << "the started program never wrote";
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      record.append(buf, static_cast<std::size_t>(n));
      writerSeen = true;
    } else if (n == 0 && writerSeen) {
      break;  // the writer closed
    }
    // n == 0 before any writer: poll waits for the first writer to open the FIFO.
  }
  close(fd);
  EXPECT_EQ(arguments(record), (std::vector<std::string>{"1", input}));
}

}  // namespace
}  // namespace launchor
