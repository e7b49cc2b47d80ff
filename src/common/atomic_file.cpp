#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.h"

namespace zelto {
namespace {

[[noreturn]] void fail(int err, const std::string& what, const std::filesystem::path& p) {
  throw std::system_error(err, std::generic_category(), what + " " + p.string());
}

// Same file (device and inode) as what `path` names now; a symbolic link is never the same.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Creates the temporary afresh and returns it locked. The lock on the temporary is what makes
// writers of one target take turns: a writer holds it from creation until its rename, so a
// temporary that can be locked while it still stands at its name was left by a writer that
// died (a crash), and is removed; one whose writer is at work is waited for.
int create_locked_temporary(const std::filesystem::path& tmp, mode_t mode) {
  for (;;) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      lock_exclusive(fd);
      // A writer clearing a leftover may have taken it away in the moment before the lock.
      if (still_at(fd, tmp)) return fd;
      ::close(fd);
      continue;
    }
    if (errno != EEXIST) fail(errno, "cannot create", tmp);
    int other = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) {
      if (errno == ENOENT) continue;  // renamed by its writer meanwhile
      if (errno != ELOOP) fail(errno, "cannot create", tmp);
      // A symbolic link in the temporary's place is nobody's work in progress.
      if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove", tmp);
      continue;
    }
    lock_exclusive(other);
    bool left_over = still_at(other, tmp);
    if (left_over && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      ::close(other);
      fail(e, "cannot remove", tmp);
    }
    ::close(other);
  }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode,
                       const std::filesystem::path& tmp_path) {
  std::filesystem::path tmp = tmp_path.empty() ? std::filesystem::path(target.string() + ".tmp") : tmp_path;
  // A new file every time: a leftover may have another mode or owner, or be open elsewhere.
  int fd = create_locked_temporary(tmp, mode);
  // The umask may have taken bits away; the file must have exactly the mode asked for. A file
  // system that refuses chmod is only worth a warning while the file grants nothing beyond it.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 07777 & ~mode) != 0) {
      ::unlink(tmp.c_str());
      ::close(fd);
      fail(e, "cannot set mode of", tmp);
    }
    log::warning("no se pudieron ajustar los permisos de {}: {}", tmp.string(), std::strerror(e));
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::unlink(tmp.c_str());
      ::close(fd);
      fail(e, "cannot write", tmp);
    }
    done += size_t(w);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    fail(e, "cannot sync", tmp);
  }
  // Renamed while still locked, so no other writer of this target can touch it in between.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    fail(e, "cannot replace", target);
  }
  ::close(fd);
  auto dir = target.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot read", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      fail(e, "cannot read", path);
    }
    if (got == 0) break;
    out.append(buf, size_t(got));
  }
  ::close(fd);
  return out;
}

}  // namespace zelto
