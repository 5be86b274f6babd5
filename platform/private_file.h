// Files that only their owner may read: written so that no other user can
// open them at any moment, and replaced atomically.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace mosslark {

// Replaces the file at `path` with `content`, mode 0600. The bytes go to a new
// file created 0600 (O_EXCL) in the same directory, reach the disk, and the new
// file is renamed over `path`: readers see the old file or the whole new one,
// and an existing file of wider mode is never given the new content. On
// failure, the failed call; the temporary file is removed then.
Result<void> replaceFilePrivately(const std::string& path, std::string_view content);

}  // namespace mosslark
