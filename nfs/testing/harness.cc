/*
 * Runs the server's NFS, MOUNT and portmap handlers in-process for tests. Each Harness call builds
 * an RPCContext from the harness's file system, credentials and port, and wraps the procedure in a
 * call body. It then collects whatever the handler wrote into a local XdrWriter. The NFS and MOUNT
 * coroutines run to completion on a private io_context per call, while portmap runs synchronously.
 * ReplyReader parses the returned bytes, checking the accepted-reply header before the results.
 */
#include "nfs/testing/harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "nfs/programs.h"

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames; asio
// allocates and frees them with its own matching operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillport::testing {

namespace {

// Runs the awaitable on a fresh io_context until no work is left, so the result is final on
// return. The result starts as an error, so a coroutine that never completes still reads as a
// failure. An exception from the coroutine is rethrown inside the completion handler and escapes
// from io.run().
template <typename Awaitable>
IoResult<> run(Awaitable task) {
  boost::asio::io_context io;
  IoResult<> result = std::unexpected(IoError::other("handler did not finish"));
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, IoResult<> r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  return result;
}

call_body call_for(uint32_t prog, uint32_t vers, uint32_t proc) {
  call_body c;
  // The ONC RPC protocol version is always 2; any call_body fields not set here keep their
  // defaults.
  c.rpcvers = 2;
  c.prog = prog;
  c.vers = vers;
  c.proc = proc;
  return c;
}

}  // namespace

auth_unix unix_auth(uint32_t uid, uint32_t gid, std::vector<uint32_t> gids) {
  auth_unix a;
  a.machinename = nfsstring::from(std::string_view("test"));
  a.uid = uid;
  a.gid = gid;
  a.gids = std::move(gids);
  return a;
}

// Every call sees the same loopback client address and export path "/". auth is copied from the
// harness, so a test can change or clear it before a call.
RPCContext Harness::context() const {
  RPCContext c;
  c.local_port = local_port;
  c.client_addr = "127.0.0.1:700";
  c.auth = auth;
  c.file_system = fs;
  c.mount_events = mount_events;
  c.export_path = std::make_shared<const std::string>("/");
  return c;
}

IoResult<Bytes> Harness::nfs(uint32_t proc, const Bytes& args, uint32_t vers, uint32_t xid) {
  XdrWriter reply;
  // The writer is passed by pointer; run() has finished the coroutine before take(), so the
  // pointer never outlives the writer.
  auto r = run(handle_nfs(xid, call_for(NFS_PROGRAM, vers, proc), XdrReader(args), &reply,
                          context()));
  // On a handler error, anything already written to the reply is dropped.
  if (!r) return std::unexpected(r.error());
  return reply.take();
}

IoResult<Bytes> Harness::mount(uint32_t proc, const Bytes& args, uint32_t vers, uint32_t xid) {
  XdrWriter reply;
  auto r = run(handle_mount(xid, call_for(MOUNT_PROGRAM, vers, proc), XdrReader(args), &reply,
                            context()));
  if (!r) return std::unexpected(r.error());
  return reply.take();
}

IoResult<Bytes> Harness::portmap(uint32_t proc, const Bytes& args, uint32_t vers, uint32_t xid) {
  XdrWriter reply;
  XdrReader reader(args);
  // handle_portmap is not a coroutine, so it is called directly with the reader and writer by
  // reference.
  auto r = handle_portmap(xid, call_for(PORTMAP_PROGRAM, vers, proc), reader, reply, context());
  if (!r) return std::unexpected(r.error());
  return reply.take();
}

bool ReplyReader::success_header(uint32_t xid) { return accept_stat(xid) == 0; }

uint32_t ReplyReader::accept_stat(uint32_t xid) {
  // xid, REPLY, MSG_ACCEPTED, AUTH_NULL, empty body, accept_stat
  uint32_t words[5];
  // All five words are read before any is checked, so the position is past the header even when it
  // mismatches.
  for (uint32_t& w : words) w = u32();
  if (failed_ || words[0] != xid || words[1] != 1 || words[2] != 0 || words[3] != 0 ||
      words[4] != 0) {
    failed_ = true;
    // 0xFFFFFFFF matches no accept_stat value, so success_header() answers false.
    return 0xFFFFFFFF;
  }
  return u32();
}

// The word is cast unchecked, so an out-of-range value yields an nfsstat3 outside the named
// enumerators.
nfsstat3 ReplyReader::status() { return static_cast<nfsstat3>(u32()); }

}  // namespace quillport::testing
