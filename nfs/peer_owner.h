// Who owns the socket at the other end of a local TCP connection. The only
// platform-specific part of the listener's peer check.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "nfs/xdr.h"

namespace quillport {

// The uid owning the socket whose local end is `peer` and whose remote end is
// `local` (our side). An error when no such local socket exists (a remote
// peer) or the system cannot tell.
IoResult<uid_t> peer_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& peer);

}  // namespace quillport
