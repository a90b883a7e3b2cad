// Exit statuses of the daemon that the program supervising it acts on.
#pragma once

namespace orvod {

// After SIGHUP in the store-backed NFS modes: the supervisor starts the
// installed daemon again at once, the volume still attached.
inline constexpr int kHandOffStatus = 75;

}  // namespace orvod
