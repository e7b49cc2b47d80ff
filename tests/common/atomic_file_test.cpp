/*
 * Checks write_file_atomic and FileLock on real files in a temporary folder. The tests show that a
 * written file ends with exactly the mode asked for whatever the umask is, that readers see only
 * whole contents, and that no temporary is left behind after success or failure. Writers in
 * several threads and a forked process share one temporary path and must each succeed. A temporary
 * locked by a writer still at work is waited for, while a crash's leftover temporary, even a
 * symbolic link, is removed. FileLock must serialise a read-modify-write across threads and
 * processes.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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
// stat fills a zeroed struct, so a missing file yields 0 rather than stray bits.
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
  // With umask 0077, a mode of 0644 would become 0600 if only the umask applied; the later 0644
  // check shows the mode is set explicitly.
  mode_t old_umask = ::umask(0077);
  write_file_atomic(target, "PrivateKey = x\n", kSecretMode);
  EXPECT_EQ(read_file(target), "PrivateKey = x\n");
  EXPECT_EQ(mode_of(target), 0600u);
  write_file_atomic(target, "public", kPublicMode);
  ::umask(old_umask);
  EXPECT_EQ(mode_of(target), 0644u);  // the umask does not take bits away
  // The default temporary is the target's name with ".tmp" appended.
  EXPECT_FALSE(fs::exists(dir / "wg0.conf.tmp"));
}

TEST(AtomicFile, StaleTemporaryWithWideModeIsNotReused) {
  TempDir dir;
  auto tmp = dir.write("estado.json.tmp", "stale", 0666);
  // The fourth argument names the temporary. The stale one is world-writable and is replaced
  // rather than written into, and it is gone afterwards.
  write_file_atomic(dir / "secret", "s3cret", kSecretMode, tmp);
  EXPECT_EQ(mode_of(dir / "secret"), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(AtomicFile, FailureKeepsTheOldFileAndNamesThePathOnly) {
  TempDir dir;
  dir.write("keep", "old");
  try {
    // The error names the missing folder but never the contents being written.
    write_file_atomic(dir / "no-such-folder" / "f", "TOPSECRET");
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-folder"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos);
  }
  // A folder in the way of the rename: the old content stays and no temporary is left.
  fs::create_directories(dir / "taken" / "inner");
  // A rename cannot replace a folder that is not empty, so the write fails after the temporary was
  // made; that temporary must still be removed.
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
    // The writer alternates two 200000-byte contents; a reader that saw a partly written file
    // would get a mix or a shorter string.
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

TEST(AtomicFile, ConcurrentWritersOfOneTargetAllSucceedAndLeaveAWholeFile) {
  TempDir dir;
  auto target = dir / "wg0.conf";
  auto content_of = [](int writer, int round) {
    // Each writer fills its content with its own letter, and the length encodes writer and round.
    return std::string(30000 + writer * 7 + round % 5, char('a' + writer)) + "\n";
  };
  auto whole = [&](const std::string& got) {
    if (got.size() < 30000) return false;
    int writer = got[0] - 'a';
    // whole recovers the round part from the length: writer 2 in round 13 writes 30000+14+3
    // letters plus a newline, 30018 bytes; 30018-30001-14 gives 3, and content_of(2, 3) must equal
    // what was read.
    return writer >= 0 && writer < 5 && got == content_of(writer, int(got.size()) - 30001 - writer * 7);
  };
  constexpr int kRounds = 120;
  // One writer in another process (writer 4), three threads here.
  pid_t child = ::fork();
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) try {
        // Every writer, in either process, names the same temporary, so they must take turns on it
        // rather than fail.
        write_file_atomic(target, content_of(4, i), kSecretMode, dir / "wg0.conf.tmp");
      } catch (...) {
        ++failures;
      }
    ::_exit(failures == 0 ? 0 : 1);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) try {
          write_file_atomic(target, content_of(w, i), kSecretMode, dir / "wg0.conf.tmp");
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
    });
  int torn = 0;
  for (int i = 0; i < 300; ++i) {
    std::string got;
    try {
      got = read_file(target);
    } catch (const std::system_error&) {
      // Before the first rename the target does not exist, and read_file throws.
      continue;  // not written yet
    }
    if (!whole(got)) ++torn;
  }
  for (auto& t : writers) t.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writes failed";
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(whole(read_file(target)));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "wg0.conf.tmp"));
}

TEST(AtomicFile, ATemporaryWhoseWriterIsAtWorkIsWaitedForNotRemoved) {
  TempDir dir;
  auto target = dir / "estado.json";
  auto tmp = dir / "estado.json.tmp";
  // Another writer between creating its temporary and renaming it holds the lock on it.
  int theirs = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(theirs, 0);
  // An exclusive flock on the temporary is how a writer at work marks it in use.
  ASSERT_EQ(::flock(theirs, LOCK_EX), 0);
  ASSERT_EQ(::write(theirs, "theirs", 6), 6);
  struct stat before {};
  ::fstat(theirs, &before);

  std::atomic<bool> done{false};
  std::thread mine([&] {
    write_file_atomic(target, "mine");
    done = true;
  });
  // After 300 ms the second writer must still be waiting, and the temporary must be the same
  // inode.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  struct stat now {};
  EXPECT_EQ(::stat(tmp.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, before.st_ino) << "the temporary in use was replaced";
  EXPECT_FALSE(done) << "the second writer did not wait";
  // The first writer finishes: rename, then release.
  EXPECT_EQ(::rename(tmp.c_str(), target.c_str()), 0);
  ::close(theirs);
  mine.join();
  EXPECT_EQ(read_file(target), "mine");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(AtomicFile, LeftoversOfACrashAreRemovedWhateverTheyAre) {
  TempDir dir;
  // A crash's temporary holding a key; a symbolic link; both give way to a fresh file.
  dir.write("wg0.conf.tmp", "PrivateKey = stale\n", 0600);
  write_file_atomic(dir / "wg0.conf", "new\n", kSecretMode);
  EXPECT_EQ(read_file(dir / "wg0.conf"), "new\n");
  EXPECT_FALSE(fs::exists(dir / "wg0.conf.tmp"));

  dir.write("elsewhere", "untouched");
  // A symbolic link at the temporary path must not be followed: the file it points to keeps its
  // content, and the link is replaced.
  fs::create_symlink(dir / "elsewhere", dir / "device_id.tmp");
  write_file_atomic(dir / "device_id", "id\n");
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
  EXPECT_EQ(read_file(dir / "device_id"), "id\n");
  EXPECT_FALSE(fs::is_symlink(dir / "device_id.tmp"));
}

TEST(FileLock, SerialisesAcrossThreadsAndProcesses) {
  TempDir dir;
  auto lock_path = dir / ".lock";
  auto counter = dir / "counter";
  zelto::write_file_atomic(counter, "0");
  auto bump = [&] {
    FileLock lock(lock_path);
    int v = std::stoi(read_file(counter));
    // The yield widens the gap between read and write; without the lock some increments would be
    // lost.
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
  // 100 bumps in the child plus 100 in each of the two threads make 300.
  EXPECT_EQ(read_file(counter), "300");
  EXPECT_EQ(mode_of(lock_path), 0600u);
}
