/*
 * Encodes and decodes ONC RPC message headers in XDR, builds the standard reply headers, and
 * formats them for logs. Each union is written as its discriminant followed by the arm that
 * discriminant selects. Reply decoding is lenient: out-of-range accept and reject codes map to
 * fixed values instead of failing, while an out-of-range auth flavor or auth stat is an error. The
 * reply builders start from a default rpc_msg and set only the fields their arm needs.
 */
#include "nfs/rpc.h"

#include <fmt/format.h>

namespace quillport {

namespace XDR {

IoResult<> serialize(ByteWriter& w, auth_flavor v) { return w.write_u32(static_cast<uint32_t>(v)); }
IoResult<> serialize(ByteWriter& w, auth_stat v) { return w.write_u32(static_cast<uint32_t>(v)); }
IoResult<> serialize(ByteWriter& w, const opaque_auth& v) {
  ORVOLAN_TRY(serialize(w, v.flavor));
  return w.write_opaque(v.body);
}
// After the verifier and accept stat, only PROG_MISMATCH adds words (its low and high). The other
// arms write nothing more, and procedure results are appended by the caller.
IoResult<> serialize(ByteWriter& w, const accepted_reply& v) {
  ORVOLAN_TRY(serialize(w, v.verf));
  ORVOLAN_TRY(w.write_u32(static_cast<uint32_t>(v.reply_data.stat)));
  if (v.reply_data.stat == accept_stat::PROG_MISMATCH) return serialize(w, v.reply_data.mismatch);
  return {};
}
// RPC_MISMATCH carries a version range. Any other reject stat is followed by an auth_stat.
IoResult<> serialize(ByteWriter& w, const rejected_reply& v) {
  ORVOLAN_TRY(w.write_u32(static_cast<uint32_t>(v.stat)));
  if (v.stat == reject_stat::RPC_MISMATCH) return serialize(w, v.mismatch);
  return serialize(w, v.auth);
}
IoResult<> serialize(ByteWriter& w, const reply_body& v) {
  ORVOLAN_TRY(w.write_u32(static_cast<uint32_t>(v.stat)));
  if (v.stat == reply_stat::MSG_ACCEPTED) return serialize(w, v.accepted);
  return serialize(w, v.rejected);
}
// CALL writes the call body; every other message type is written as a reply.
IoResult<> serialize(ByteWriter& w, const rpc_body& v) {
  ORVOLAN_TRY(w.write_u32(static_cast<uint32_t>(v.mtype)));
  if (v.mtype == msg_type::CALL) return serialize(w, v.call);
  return serialize(w, v.reply);
}
IoResult<> serialize(ByteWriter& w, const rpc_msg& v) {
  ORVOLAN_TRY(w.write_u32(v.xid));
  return serialize(w, v.body);
}

IoResult<> deserialize(XdrReader& r, auth_flavor& v) {
  uint32_t x = 0;
  ORVOLAN_TRY(deserialize(r, x));
  // Flavors 0 to 3 are accepted; 4 or above fails the decode.
  if (x > 3) return std::unexpected(IoError::invalid_value("auth_flavor"));
  v = static_cast<auth_flavor>(x);
  return {};
}
IoResult<> deserialize(XdrReader& r, auth_stat& v) {
  uint32_t x = 0;
  ORVOLAN_TRY(deserialize(r, x));
  // Only 1 to 5 are valid auth stats, so 0 also fails.
  if (x < 1 || x > 5) return std::unexpected(IoError::invalid_value("auth_stat"));
  v = static_cast<auth_stat>(x);
  return {};
}
IoResult<> deserialize(XdrReader& r, opaque_auth& v) {
  ORVOLAN_TRY(deserialize(r, v.flavor));
  return r.read_opaque(v.body);
}
IoResult<> deserialize(XdrReader& r, reply_body& v) {
  uint32_t stat = 0;
  ORVOLAN_TRY(deserialize(r, stat));
  if (stat == 0) {
    accepted_reply a;
    ORVOLAN_TRY(deserialize(r, a.verf));
    uint32_t as = 0;
    ORVOLAN_TRY(deserialize(r, as));
    // accept stat 2 reads the mismatch range. 0, 1 and 3 are cast directly, and 4 or above becomes
    // GARBAGE_ARGS, so 7 decodes as GARBAGE_ARGS.
    if (as == 2) {
      a.reply_data.stat = accept_stat::PROG_MISMATCH;
      ORVOLAN_TRY(deserialize(r, a.reply_data.mismatch));
    } else {
      a.reply_data.stat = as >= 4 ? accept_stat::GARBAGE_ARGS : static_cast<accept_stat>(as);
    }
    // Resetting v first keeps fields of an earlier message from surviving; the reply stat stays at
    // reply_body's default.
    v = reply_body{};
    v.accepted = std::move(a);
  } else if (stat == 1) {
    uint32_t rs = 0;
    ORVOLAN_TRY(deserialize(r, rs));
    rejected_reply rej;
    // For rs 0, rej.stat stays at its initial RPC_MISMATCH and only the range is read. For rs 1,
    // an auth_stat follows.
    if (rs == 0) {
      ORVOLAN_TRY(deserialize(r, rej.mismatch));
    } else if (rs == 1) {
      rej.stat = reject_stat::AUTH_ERROR;
      ORVOLAN_TRY(deserialize(r, rej.auth));
    }
    // Any other reject_stat keeps the initial RPC_MISMATCH 0..0.
    v = reply_body{};
    v.stat = reply_stat::MSG_DENIED;
    v.rejected = rej;
  } else {
    // An unknown reply stat reads nothing further and still succeeds, leaving a default
    // reply_body.
    v = reply_body{};
  }
  return {};
}
IoResult<> deserialize(XdrReader& r, rpc_msg& v) {
  ORVOLAN_TRY(deserialize(r, v.xid));
  uint32_t mtype = 0;
  ORVOLAN_TRY(deserialize(r, mtype));
  // 0 is CALL and 1 is REPLY.
  if (mtype == 0) {
    call_body c;
    ORVOLAN_TRY(deserialize(r, c));
    v.body.mtype = msg_type::CALL;
    v.body.call = std::move(c);
  } else if (mtype == 1) {
    reply_body b;
    ORVOLAN_TRY(deserialize(r, b));
    v.body.mtype = msg_type::REPLY;
    v.body.reply = std::move(b);
  }
  // Any other msg_type leaves the body as it was; from the initial value that
  // is a CALL with rpcvers 0, answered as a version mismatch.
  return {};
}

// Fields are listed in the order they go on the wire.
XDR_STRUCT(mismatch_info, v.low, v.high)
XDR_STRUCT(call_body, v.rpcvers, v.prog, v.vers, v.proc, v.cred, v.verf)
// The credential body may hold bytes after gids; they are ignored.
XDR_STRUCT(auth_unix, v.stamp, v.machinename, v.uid, v.gid, v.gids)

}  // namespace XDR

namespace {
// Builds an accepted reply with the given stat; the verifier and the other fields keep their
// defaults.
rpc_msg accepted(uint32_t xid, accept_stat stat) {
  rpc_msg m;
  m.xid = xid;
  m.body.mtype = msg_type::REPLY;
  m.body.reply.stat = reply_stat::MSG_ACCEPTED;
  m.body.reply.accepted.reply_data.stat = stat;
  return m;
}
}  // namespace

rpc_msg make_success_reply(uint32_t xid) { return accepted(xid, accept_stat::SUCCESS); }
rpc_msg prog_unavail_reply_message(uint32_t xid) { return accepted(xid, accept_stat::PROG_UNAVAIL); }
// Portmap passes 2 and 2 here, naming the only version it serves.
rpc_msg prog_mismatch_reply_message(uint32_t xid, uint32_t low, uint32_t high) {
  rpc_msg m = accepted(xid, accept_stat::PROG_MISMATCH);
  m.body.reply.accepted.reply_data.mismatch = {low, high};
  return m;
}
rpc_msg proc_unavail_reply_message(uint32_t xid) { return accepted(xid, accept_stat::PROC_UNAVAIL); }
rpc_msg garbage_args_reply_message(uint32_t xid) { return accepted(xid, accept_stat::GARBAGE_ARGS); }
// Rejects the call with RPC_MISMATCH, naming RPC version 2 as both lowest and highest.
rpc_msg rpc_vers_mismatch(uint32_t xid) {
  rpc_msg m;
  m.xid = xid;
  m.body.mtype = msg_type::REPLY;
  m.body.reply.stat = reply_stat::MSG_DENIED;
  m.body.reply.rejected.stat = reject_stat::RPC_MISMATCH;
  m.body.reply.rejected.mismatch = {2, 2};
  return m;
}

// The fallback covers any enum value outside the named ones.
std::string_view to_string(auth_flavor v) {
  switch (v) {
    case auth_flavor::AUTH_NULL: return "AUTH_NULL";
    case auth_flavor::AUTH_UNIX: return "AUTH_UNIX";
    case auth_flavor::AUTH_SHORT: return "AUTH_SHORT";
    case auth_flavor::AUTH_DES: return "AUTH_DES";
  }
  return "auth_flavor(unknown)";
}
std::string_view to_string(auth_stat v) {
  switch (v) {
    case auth_stat::AUTH_BADCRED: return "AUTH_BADCRED";
    case auth_stat::AUTH_REJECTEDCRED: return "AUTH_REJECTEDCRED";
    case auth_stat::AUTH_BADVERF: return "AUTH_BADVERF";
    case auth_stat::AUTH_REJECTEDVERF: return "AUTH_REJECTEDVERF";
    case auth_stat::AUTH_TOOWEAK: return "AUTH_TOOWEAK";
  }
  return "auth_stat(unknown)";
}

namespace {
// This overload is local to the file and yields "?" for unnamed values.
std::string_view to_string(accept_stat v) {
  switch (v) {
    case accept_stat::SUCCESS: return "SUCCESS";
    case accept_stat::PROG_UNAVAIL: return "PROG_UNAVAIL";
    case accept_stat::PROG_MISMATCH: return "PROG_MISMATCH";
    case accept_stat::PROC_UNAVAIL: return "PROC_UNAVAIL";
    case accept_stat::GARBAGE_ARGS: return "GARBAGE_ARGS";
  }
  return "?";
}
}  // namespace

// The credential body is shown only as its length, not its bytes.
std::string debug_string(const opaque_auth& v) {
  return fmt::format("opaque_auth {{ flavor: {}, body: [{} bytes] }}", to_string(v.flavor),
                     v.body.size());
}
std::string debug_string(const call_body& v) {
  return fmt::format("call_body {{ rpcvers: {}, prog: {}, vers: {}, proc: {}, cred: {}, verf: {} }}",
                     v.rpcvers, v.prog, v.vers, v.proc, debug_string(v.cred), debug_string(v.verf));
}
// The output follows the union: a CALL, an accepted reply (with the range when it is
// PROG_MISMATCH), or a denied one.
std::string debug_string(const rpc_msg& v) {
  if (v.body.mtype == msg_type::CALL)
    return fmt::format("rpc_msg {{ xid: {}, body: CALL({}) }}", v.xid, debug_string(v.body.call));
  const reply_body& r = v.body.reply;
  if (r.stat == reply_stat::MSG_ACCEPTED) {
    const accept_body& a = r.accepted.reply_data;
    std::string arm(to_string(a.stat));
    if (a.stat == accept_stat::PROG_MISMATCH)
      arm = fmt::format("PROG_MISMATCH(mismatch_info {{ low: {}, high: {} }})", a.mismatch.low,
                        a.mismatch.high);
    return fmt::format("rpc_msg {{ xid: {}, body: REPLY(MSG_ACCEPTED(accepted_reply {{ verf: {}, "
                       "reply_data: {} }})) }}",
                       v.xid, debug_string(r.accepted.verf), arm);
  }
  const rejected_reply& j = r.rejected;
  // Any reject stat other than RPC_MISMATCH is printed as AUTH_ERROR with its auth stat.
  std::string arm = j.stat == reject_stat::RPC_MISMATCH
                        ? fmt::format("RPC_MISMATCH(mismatch_info {{ low: {}, high: {} }})",
                                      j.mismatch.low, j.mismatch.high)
                        : fmt::format("AUTH_ERROR({})", to_string(j.auth));
  return fmt::format("rpc_msg {{ xid: {}, body: REPLY(MSG_DENIED({})) }}", v.xid, arm);
}
std::string debug_string(const auth_unix& v) {
  return fmt::format("auth_unix {{ stamp: {}, machinename: {}, uid: {}, gid: {}, gids: [{}] }}",
                     v.stamp, v.machinename, v.uid, v.gid, fmt::join(v.gids, ", "));
}

}  // namespace quillport
