#include "common/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace zelto {

void make_folders(const std::filesystem::path& folder, mode_t mode) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // mkdir gives at most `m` (the umask only takes bits away), so no chmod is needed.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    mode_t m = *it == folder ? mode : kSharedFolderMode;
    if (::mkdir(it->c_str(), m) != 0) {
      if (errno == EEXIST && fs::is_directory(*it, ec)) continue;  // made by someone else meanwhile
      throw std::system_error(errno, std::generic_category(), "cannot create folder " + it->string());
    }
  }
}

}  // namespace zelto
