/*
 * Runs WriteFileInside against a real temporary folder and looks at the disk afterwards as well as
 * at the returned path or error code. The fixture gives each test a fresh base folder with an
 * empty "outside" folder next to the tree that holds the root, so a write that escapes leaves a
 * trace the tests can find. The tests cover path checking, whole replacement and symbolic links.
 */
#include "rurivuruz/sim/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "rurivuruz/sim/failure.h"
#include "tests/fixtures/tempdir.h"

namespace {

namespace fs = std::filesystem;

class SimFiles : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(base_ / "outside"); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fixtures::TempDir tmp_{"sim-files"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path base_ = tmp_.path();
  // Two levels below base_ and not created by SetUp, so the first write has to make it. From here
  // "../x.png" would land in base_/data and "../../outside/x.png" in base_/outside.
  const fs::path root_ = base_ / "data" / "files";
};

TEST_F(SimFiles, WritesInsideTheFolderOnly) {
  struct Case {
    std::string path;
    std::string written;  // relative to root; empty when refused
    sim::Code code;
  };
  // The order matters: "sub" names a folder only because the earlier cases created it under the
  // same root_.
  const std::vector<Case> cases = {
      {"a.png", "a.png", {}},
      {"./b.raw", "b.raw", {}},
      {"sub/dir/c.bmp", "sub/dir/c.bmp", {}},
      {"sub//d.jpg", "sub/d.jpg", {}},
      {"", "", sim::Code::kInvalidArgument},
      {"sub/", "", sim::Code::kInvalidArgument},
      {"sub", "", sim::Code::kInvalidArgument},  // an existing folder by now
      {"/tmp/x.png", "", sim::Code::kPermissionDenied},
      {"../x.png", "", sim::Code::kPermissionDenied},
      {"../../outside/x.png", "", sim::Code::kPermissionDenied},
      {"sub/../x.png", "", sim::Code::kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      fs::path got = sim::WriteFileInside(root_, c.path, "bytes of " + c.path);
      // Reached only when nothing was thrown, so a case that expects a refusal fails here.
      ASSERT_FALSE(c.written.empty()) << "was written to " << got;
      EXPECT_EQ(got, fs::path(c.written));
      EXPECT_EQ(Read(root_ / c.written), "bytes of " + c.path);
      struct stat st;
      ASSERT_EQ(::stat((root_ / c.written).c_str(), &st), 0);
      // The mask drops the file type bits and leaves the permissions: read and write for the
      // owner, nothing for others.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } catch (const sim::Failure& f) {
      EXPECT_TRUE(c.written.empty()) << f.what();
      EXPECT_EQ(f.code(), c.code) << f.what();
    }
  }
  // Looks at the places the ".." cases would have reached, in case a call wrote first and threw
  // afterwards.
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  EXPECT_FALSE(fs::exists(base_ / "x.png"));
  EXPECT_FALSE(fs::exists(base_ / "data" / "x.png"));
}

TEST_F(SimFiles, ReplacesAFileWhole) {
  sim::WriteFileInside(root_, "f.raw", "a long first content");
  sim::WriteFileInside(root_, "f.raw", "short");
  EXPECT_EQ(Read(root_ / "f.raw"), "short");
  // Nothing is left beside it from the write.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(SimFiles, NeverFollowsALinkOut) {
  fs::create_directories(root_);
  fs::create_directory_symlink(base_ / "outside", root_ / "out");
  fs::create_symlink(base_ / "outside" / "target.png", root_ / "file-link.png");
  try {
    sim::WriteFileInside(root_, "out/x.png", "x");
    ADD_FAILURE() << "wrote through a folder link";
  } catch (const sim::Failure& f) {
    EXPECT_EQ(f.code(), sim::Code::kPermissionDenied) << f.what();
  }
  // A link in the last step is replaced by the file, its target untouched.
  sim::WriteFileInside(root_, "file-link.png", "y");
  // is_symlink looks at the entry itself, so this shows that the link was replaced and not written
  // through.
  EXPECT_FALSE(fs::is_symlink(root_ / "file-link.png"));
  EXPECT_EQ(Read(root_ / "file-link.png"), "y");
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
}

}  // namespace
