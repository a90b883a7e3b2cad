// MOUNT program 100005, served as version 3 whatever version the call names:
// NULL, MNT, UMNT, UMNTALL and EXPORT. Keeps no state.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "nfs/programs.h"

namespace quillport {

inline constexpr uint32_t MOUNTPROC3_NULL = 0;
inline constexpr uint32_t MOUNTPROC3_MNT = 1;
inline constexpr uint32_t MOUNTPROC3_DUMP = 2;
inline constexpr uint32_t MOUNTPROC3_UMNT = 3;
inline constexpr uint32_t MOUNTPROC3_UMNTALL = 4;
inline constexpr uint32_t MOUNTPROC3_EXPORT = 5;

// The path MNT hands to the file system for a client's directory path, or
// none when the path lies outside the export. Invalid UTF-8 counts as the
// empty path.
std::optional<std::string> mount_path_below_export(std::string_view export_name,
                                                   std::span<const uint8_t> client_path);

}  // namespace quillport
