#pragma once
#include <filesystem>

namespace zelto {

// Exclusive advisory lock (flock) held for the object's lifetime. The lock file is created
// with mode 0600 if missing and never removed, so that two processes always lock the same inode.
// Throws std::system_error when the lock file cannot be opened.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace zelto
