#include "common/atomic_file.h"

#include <fcntl.h>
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

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode,
                       const std::filesystem::path& tmp_path) {
  std::filesystem::path tmp = tmp_path.empty() ? std::filesystem::path(target.string() + ".tmp") : tmp_path;
  // A stale temporary file may have another mode or owner: start from nothing.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "cannot create", tmp);
  // The umask may have taken bits away; the file must have exactly the mode asked for. A file
  // system that refuses chmod is only worth a warning while the file grants nothing beyond it.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 07777 & ~mode) != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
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
      ::close(fd);
      ::unlink(tmp.c_str());
      fail(e, "cannot write", tmp);
    }
    done += size_t(w);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(e, "cannot sync", tmp);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail(e, "cannot replace", target);
  }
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
