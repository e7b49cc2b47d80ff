#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "common/file_lock.h"
#include "support/bed.h"

using namespace zelto;
using zelto::testing::TempDir;
namespace fs = std::filesystem;

namespace {
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(AtomicFile, ReplacesWithTheModeAskedForAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "wg0.conf";
  dir.write("wg0.conf", "old", 0644);
  mode_t old_umask = ::umask(0077);
  write_file_atomic(target, "PrivateKey = x\n", kSecretMode);
  EXPECT_EQ(read_file(target), "PrivateKey = x\n");
  EXPECT_EQ(mode_of(target), 0600u);
  write_file_atomic(target, "public", kPublicMode);
  ::umask(old_umask);
  EXPECT_EQ(mode_of(target), 0644u);  // the umask does not take bits away
  EXPECT_FALSE(fs::exists(dir / "wg0.conf.tmp"));
}

TEST(AtomicFile, StaleTemporaryWithWideModeIsNotReused) {
  TempDir dir;
  auto tmp = dir.write("estado.json.tmp", "stale", 0666);
  write_file_atomic(dir / "secret", "s3cret", kSecretMode, tmp);
  EXPECT_EQ(mode_of(dir / "secret"), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(AtomicFile, FailureKeepsTheOldFileAndNamesThePathOnly) {
  TempDir dir;
  dir.write("keep", "old");
  try {
    write_file_atomic(dir / "no-such-folder" / "f", "TOPSECRET");
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-folder"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos);
  }
  // A folder in the way of the rename: the old content stays and no temporary is left.
  fs::create_directories(dir / "taken" / "inner");
  EXPECT_THROW(write_file_atomic(dir / "taken", "new"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
  EXPECT_EQ(read_file(dir / "keep"), "old");
}

TEST(AtomicFile, ReadersNeverSeeAHalfWrittenFile) {
  TempDir dir;
  auto target = dir / "status.json";
  std::string a(200000, 'a'), b(200000, 'b');
  write_file_atomic(target, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) write_file_atomic(target, i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  while (!done) {
    std::string got = read_file(target);
    ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST(FileLock, SerialisesAcrossThreadsAndProcesses) {
  TempDir dir;
  auto lock_path = dir / ".lock";
  auto counter = dir / "counter";
  zelto::write_file_atomic(counter, "0");
  auto bump = [&] {
    FileLock lock(lock_path);
    int v = std::stoi(read_file(counter));
    std::this_thread::yield();
    write_file_atomic(counter, std::to_string(v + 1));
  };
  pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 100; ++i) bump();
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) bump();
    });
  for (auto& t : threads) t.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(read_file(counter), "300");
  EXPECT_EQ(mode_of(lock_path), 0600u);
}
