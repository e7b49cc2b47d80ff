/*
 * Checks that make_folders creates each missing folder along a path with fixed modes, ignoring the
 * umask, leaves folders that exist alone, and throws when part of the path is a regular file.
 */
#include "common/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/bed.h"

using namespace zelto;

namespace {
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
}  // namespace

TEST(Folders, ModesDoNotComeFromTheUmask) {
  zelto::testing::TempDir dir;
  ::mode_t old = ::umask(0);
  make_folders(dir / "data/clients", kPrivateFolderMode);
  make_folders(dir / "data/clients", kPrivateFolderMode);  // already there: nothing to do
  std::filesystem::create_directories(dir / "open");
  make_folders(dir / "open/inner", kSharedFolderMode);
  ::umask(old);
  // With umask 0, the missing intermediate folder gets 0755 and the last folder the asked-for
  // private mode, 0700.
  EXPECT_EQ(mode_of(dir / "data"), 0755u);
  EXPECT_EQ(mode_of(dir / "data/clients"), 0700u);
  EXPECT_EQ(mode_of(dir / "open"), 0777u) << "an existing folder is left as it is";
  EXPECT_EQ(mode_of(dir / "open/inner"), 0755u);

  dir.write("file", "x");
  // A regular file in the path makes creation fail with system_error.
  EXPECT_THROW(make_folders(dir / "file/sub", kSharedFolderMode), std::system_error);
}
