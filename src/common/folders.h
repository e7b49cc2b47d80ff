#pragma once
// Creating the agent's folders with a mode of our choosing, whatever the umask.
#include <sys/types.h>

#include <filesystem>

namespace zelto {

// Folders that hold private keys: the owner's only.
inline constexpr mode_t kPrivateFolderMode = 0700;
// Folders that others may read but never change.
inline constexpr mode_t kSharedFolderMode = 0755;

// Creates `folder` and its missing parents. The folder itself gets `mode` (less what the umask
// takes away), parents we create get kSharedFolderMode; folders that already exist are left as
// they are. Throws std::system_error naming the folder when one cannot be created.
void make_folders(const std::filesystem::path& folder, mode_t mode);

}  // namespace zelto
