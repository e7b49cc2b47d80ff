#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zelto {

// Mode for files that hold keys, tokens or passwords.
inline constexpr mode_t kSecretMode = 0600;
inline constexpr mode_t kPublicMode = 0644;

// The one way the agent replaces a file that another process reads or that holds a secret:
// a temporary sibling (`tmp_path`, default the target plus ".tmp") created with `mode` from
// its first byte, written, flushed and fsynced, renamed over the target, then the folder
// fsynced. A crash leaves either the old or the new file. Writers of one target, in this
// process or others, take turns through a lock on the temporary; a temporary left by a crash
// is removed by the next writer (never one whose writer is still at work). Throws
// std::system_error naming the path (never the content) on failure; the temporary file is
// removed in that case.
void write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode = kPublicMode,
                       const std::filesystem::path& tmp_path = {});

// Whole file as bytes; throws std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zelto
