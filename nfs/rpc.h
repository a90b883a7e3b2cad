// ONC RPC version 2 messages and the reply headers the server sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/xdr.h"

namespace quillport {

enum class auth_flavor : uint32_t {
  AUTH_NULL = 0,
  AUTH_UNIX = 1,
  AUTH_SHORT = 2,
  AUTH_DES = 3,
};

enum class auth_stat : uint32_t {
  AUTH_BADCRED = 1,
  AUTH_REJECTEDCRED = 2,
  AUTH_BADVERF = 3,
  AUTH_REJECTEDVERF = 4,
  AUTH_TOOWEAK = 5,
};

enum class msg_type : uint32_t { CALL = 0, REPLY = 1 };
enum class reply_stat : uint32_t { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
enum class accept_stat : uint32_t {
  SUCCESS = 0,
  PROG_UNAVAIL = 1,
  PROG_MISMATCH = 2,
  PROC_UNAVAIL = 3,
  GARBAGE_ARGS = 4,
};
enum class reject_stat : uint32_t { RPC_MISMATCH = 0, AUTH_ERROR = 1 };

struct opaque_auth {
  auth_flavor flavor = auth_flavor::AUTH_NULL;
  std::vector<uint8_t> body;  // no length bound; the record bounds it
  bool operator==(const opaque_auth&) const = default;
};

struct mismatch_info {
  uint32_t low = 0;
  uint32_t high = 0;
  bool operator==(const mismatch_info&) const = default;
};

struct call_body {
  uint32_t rpcvers = 0;
  uint32_t prog = 0;
  uint32_t vers = 0;
  uint32_t proc = 0;
  opaque_auth cred;
  opaque_auth verf;
  bool operator==(const call_body&) const = default;
};

// Union on accept_stat; `mismatch` is used only by PROG_MISMATCH.
struct accept_body {
  accept_stat stat = accept_stat::SUCCESS;
  mismatch_info mismatch;
  bool operator==(const accept_body&) const = default;
};

struct accepted_reply {
  opaque_auth verf;
  accept_body reply_data;
  bool operator==(const accepted_reply&) const = default;
};

// Union on reject_stat: RPC_MISMATCH uses `mismatch`, AUTH_ERROR `auth`.
struct rejected_reply {
  reject_stat stat = reject_stat::RPC_MISMATCH;
  mismatch_info mismatch;
  auth_stat auth = auth_stat::AUTH_BADCRED;
  bool operator==(const rejected_reply&) const = default;
};

// Union on reply_stat: MSG_ACCEPTED uses `accepted`, MSG_DENIED `rejected`.
struct reply_body {
  reply_stat stat = reply_stat::MSG_ACCEPTED;
  accepted_reply accepted;
  rejected_reply rejected;
  bool operator==(const reply_body&) const = default;
};

// Union on msg_type: CALL uses `call`, REPLY `reply`.
struct rpc_body {
  msg_type mtype = msg_type::CALL;
  call_body call;
  reply_body reply;
  bool operator==(const rpc_body&) const = default;
};

struct rpc_msg {
  uint32_t xid = 0;
  rpc_body body;
  bool operator==(const rpc_msg&) const = default;
};

// The AUTH_UNIX credential; whatever the caller wrote, unchecked.
struct auth_unix {
  uint32_t stamp = 0;
  nfsstring machinename;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> gids;
  bool operator==(const auth_unix&) const = default;
};

namespace XDR {
IoResult<> serialize(ByteWriter& w, auth_flavor v);
IoResult<> serialize(ByteWriter& w, auth_stat v);
IoResult<> serialize(ByteWriter& w, const opaque_auth& v);
IoResult<> serialize(ByteWriter& w, const mismatch_info& v);
IoResult<> serialize(ByteWriter& w, const call_body& v);
IoResult<> serialize(ByteWriter& w, const accepted_reply& v);
IoResult<> serialize(ByteWriter& w, const rejected_reply& v);
IoResult<> serialize(ByteWriter& w, const reply_body& v);
IoResult<> serialize(ByteWriter& w, const rpc_body& v);
IoResult<> serialize(ByteWriter& w, const rpc_msg& v);
IoResult<> serialize(ByteWriter& w, const auth_unix& v);

IoResult<> deserialize(XdrReader& r, auth_flavor& v);  // "Invalid value for auth_flavor"
IoResult<> deserialize(XdrReader& r, auth_stat& v);    // "Invalid value for auth_stat"
IoResult<> deserialize(XdrReader& r, opaque_auth& v);
IoResult<> deserialize(XdrReader& r, mismatch_info& v);
IoResult<> deserialize(XdrReader& r, call_body& v);
IoResult<> deserialize(XdrReader& r, reply_body& v);
IoResult<> deserialize(XdrReader& r, rpc_msg& v);
// Reads the five members; bytes left over in the credential body are ignored.
IoResult<> deserialize(XdrReader& r, auth_unix& v);
}  // namespace XDR

// Reply headers. Every one carries the call's xid and, when accepted, an
// AUTH_NULL verifier with an empty body.
rpc_msg make_success_reply(uint32_t xid);
rpc_msg prog_unavail_reply_message(uint32_t xid);
rpc_msg prog_mismatch_reply_message(uint32_t xid, uint32_t low, uint32_t high);
rpc_msg proc_unavail_reply_message(uint32_t xid);
rpc_msg garbage_args_reply_message(uint32_t xid);
rpc_msg rpc_vers_mismatch(uint32_t xid);  // MSG_DENIED, RPC_MISMATCH, 2..2

std::string_view to_string(auth_flavor v);
std::string_view to_string(auth_stat v);
std::string debug_string(const opaque_auth& v);
std::string debug_string(const call_body& v);
std::string debug_string(const rpc_msg& v);
std::string debug_string(const auth_unix& v);

}  // namespace quillport
