// Why a backend call failed, and the one report of each I/O error.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "nfs/nfs.h"

namespace orvod {

// Why a backend call failed. The values are the NFS status numbers that NFS
// and XPC callers are answered with (status_number).
enum class BackendStatus : uint32_t {
  Io = static_cast<uint32_t>(quillport::nfsstat3::NFS3ERR_IO),
  NoSpace = static_cast<uint32_t>(quillport::nfsstat3::NFS3ERR_NOSPC),
};

constexpr uint32_t status_number(BackendStatus status) { return static_cast<uint32_t>(status); }

template <typename T>
using BackendResult = std::expected<T, BackendStatus>;

// Prints "orvod: i/o error: {message}" on standard error; the status to
// answer with.
BackendStatus io_error(std::string_view message);
BackendStatus io_errno(int err);

}  // namespace orvod
