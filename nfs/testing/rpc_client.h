// A minimal blocking ONC RPC client over TCP, for calls a real client would
// not make (oversized counts, malformed arguments) and for byte-level checks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nfs/rpc.h"

namespace quillport::testing {

class RawRpcClient {
 public:
  // Connects to 127.0.0.1:port; replies are awaited at most 20 seconds.
  explicit RawRpcClient(uint16_t port);
  // Connects from `from.port` (0: any); closing resets the connection, so
  // the port is free at once for the next client, as a client that
  // reconnects from its reserved port needs.
  struct FromPort {
    uint16_t port = 0;
  };
  RawRpcClient(uint16_t port, FromPort from);
  ~RawRpcClient();
  RawRpcClient(const RawRpcClient&) = delete;
  RawRpcClient& operator=(const RawRpcClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  uint16_t local_port() const;
  // Sends one call and answers the reply record, or none when the
  // connection closed or timed out.
  std::optional<std::vector<uint8_t>> call(uint32_t xid, uint32_t prog, uint32_t vers,
                                           uint32_t proc, const std::vector<uint8_t>& args,
                                           const std::optional<auth_unix>& cred);
  // The two halves of call(): send() without waiting, receive() the next
  // reply record.
  bool send(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
            const std::vector<uint8_t>& args, const std::optional<auth_unix>& cred);
  std::optional<std::vector<uint8_t>> receive();

 private:
  void connect_to(uint16_t port, const FromPort* from);
  bool send_all(const uint8_t* p, size_t n);
  bool recv_all(uint8_t* p, size_t n);
  int fd_ = -1;
};

}  // namespace quillport::testing
