// What the mount stand-in prints for "mount -t TYPES".
#pragma once

#include <filesystem>
#include <string_view>

#include "linux/standin.h"

namespace orvolan::standin {

// The mounts of the table in the file `mountinfo` that stand for one of the
// comma-separated macOS `types` (the mount bridge's as nfs, loop volumes as
// apfs), one "SRC on PATH (TYPE, flags)" line each.
Ran mac_mounts(std::string_view types, const std::filesystem::path& mountinfo);

}  // namespace orvolan::standin
