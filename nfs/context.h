// The per-connection context that every program handler receives, copied for
// every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "nfs/rpc.h"
#include "nfs/vfs.h"

namespace quillport {

class TransactionTracker;

// MNT sends true, UMNT and UMNTALL false. The listener never installs one.
using MountEventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

struct RPCContext {
  uint16_t local_port = 0;
  std::string client_addr;              // peer "address:port"; part of the duplicate-filter key
  std::optional<auth_unix> auth;        // credentials of the current call only
  std::shared_ptr<NFSFileSystem> file_system;
  std::shared_ptr<MountEventChannel> mount_events;  // empty in this system
  std::shared_ptr<const std::string> export_path;   // "/"
  std::shared_ptr<TransactionTracker> tracker;
};

// Shows local_port, client_addr and auth only.
std::string debug_string(const RPCContext& c);

}  // namespace quillport
