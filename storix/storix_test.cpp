/*
 * Checks storix::Save on real files for content, permission bits and whether the file was touched
 * at all. The table test writes a file, sets its modification time far back, saves, and takes an
 * unmoved time as proof that nothing was written. Separate tests cover the umask, a missing
 * folder, and a read-only file that Save has to replace.
 */
#include "storix/storix.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;

class StorixSave : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // ASSERT_EQ needs a function returning void, and when it fails it leaves only this helper, not
  // the calling test.
  static void write(const std::string& path, const std::string& data, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before chmod here and before age() sets the time.
    std::ofstream(path, std::ios::binary) << data;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Puts the modification time far in the past, so that any write shows.
  static void age(const std::string& path) {
    // The first element is the access time, the second the modification time. The table test
    // compares against this same number, so the two have to change together.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    // EXPECT and not ASSERT, because the function returns a value; after a failure the caller gets
    // a zeroed struct.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }

  fixtures::TempDir tmp_{"storix-test"};
  const fs::path dir_ = tmp_.path();
};

struct SaveCase {
  const char* name;
  std::optional<std::string> existing;  // content before Save; none: no file
  // Applied only when existing is set.
  mode_t existingMode;
  std::string data;
  mode_t mode;
  bool rewritten;  // the content had to be written (modification time moves)
};

TEST_F(StorixSave, EndsWithExactlyTheDataAndMode) {
  const std::string big(200000, 'x');  // spans several comparison blocks
  std::string bigChanged = big;
  // Index 150000 lies in the third block of 65536 bytes (131072 to 196607), so with full reads two
  // equal blocks pass before the difference shows.
  bigChanged[150000] = 'y';
  const SaveCase cases[] = {
      {"new file", std::nullopt, 0, "hello\n", 0644, true},
      {"new empty file", std::nullopt, 0, "", 0644, true},
      {"equal content", "hello\n", 0644, "hello\n", 0644, false},
      {"equal empty content", "", 0644, "", 0644, false},
      {"equal content, mode narrowed", "secret", 0644, "secret", 0600, false},
      {"same size, other bytes", "hello\n", 0644, "HELLO\n", 0644, true},
      {"shorter", "hello world\n", 0644, "hi\n", 0644, true},
      {"longer", "hi\n", 0644, "hello world\n", 0644, true},
      {"changed to empty", "something", 0644, "", 0644, true},
      {"changed key narrows the mode", "old key", 0644, "new key", 0600, true},
      {"equal large content", big, 0644, big, 0644, false},
      {"large content, one byte differs late", big, 0644, bigChanged, 0644, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case, so no case finds the file of the one before.
    const std::string path = file("f" + std::to_string(n++));
    if (c.existing) {
      write(path, *c.existing, c.existingMode);
      age(path);
    }
    auto saved = storix::Save(path, c.data, c.mode);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(read(path), c.data);
    auto st = statOf(path);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.existing) {
      // chmod moves the change time but not the modification time, so the case that only narrows
      // the mode still expects false.
      EXPECT_EQ(st.st_mtim.tv_sec != 1000000000, c.rewritten);
    }
  }
}

TEST_F(StorixSave, ModeIsExactWhateverTheUmask) {
  // This mask would cut 0644 down to 0600 at open. It applies to the whole process, so it is put
  // back before an assertion can leave the test.
  mode_t old = ::umask(077);
  auto saved = storix::Save(file("wide"), "x", 0644);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(statOf(file("wide")).st_mode & 07777, 0644u);
}

TEST_F(StorixSave, MissingFolderIsAnErrorThatNamesThePath) {
  const std::string path = file("missing/f");
  auto saved = storix::Save(path, "x", 0644);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "Unexpected error opening " + path + ": No such file or directory");
  EXPECT_EQ(saved.error().code, std::errc::no_such_file_or_directory);
}

// Without the power to override file permissions (an ordinary user, or root that gave it up),
// a read-only file cannot be truncated: Save removes it and writes a new one.
bool dropPermissionOverride() {
  if (::geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface spreads the capability bits over two 32-bit elements: capability
  // number cap is bit cap % 32 of element cap / 32.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // Only the effective set is cleared, as that is the one the kernel consults for file access.
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(StorixSave, ReadOnlyFileIsRemovedAndWrittenAgain) {
  const std::string path = file("ro");
  write(path, "old", 0444);
  // In a child, so that the test process keeps its own powers.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which runs no destructors or exit handlers, so it neither
  // tears down the fixture nor goes on with other tests.
  if (pid == 0) {
    if (!dropPermissionOverride()) ::_exit(2);
    // Proves the premise: if the file could still be truncated, Save would pass without taking the
    // path that removes it.
    if (::open(path.c_str(), O_WRONLY | O_TRUNC) >= 0) ::_exit(3);  // the case would not arise
    auto saved = storix::Save(path, "new", 0644);
    ::_exit(saved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: cannot drop the override, 3: file still writable, 1: Save failed";
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
}

}  // namespace
