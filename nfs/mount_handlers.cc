/*
 * Answers MOUNT v3 calls. handle_mount switches on the procedure number, and each handler decodes
 * its arguments from the call's reader and writes a whole reply (accepted header, status, body)
 * into the writer. MNT maps the client's path onto the single export with mount_path_below_export,
 * resolves it through the file system to a handle and offers AUTH_NULL and AUTH_UNIX, while UMNT
 * and UMNTALL only acknowledge. When the context has a channel, these three also post an event on
 * it, and unknown procedures get PROC_UNAVAIL.
 */
#include "nfs/mount_handlers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nfs/mount.h"
#include "nfs/nfs_handlers_common.h"
#include "util/utf8.h"

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames; asio
// allocates and frees them with its own matching operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillport {

namespace {

using orvolan::valid_utf8;

// Looked up once and then kept in a function-local static.
spdlog::logger& log() {
  static const auto logger = module_logger("mount_handlers");
  return *logger;
}


// The six white-space characters of the C locale, tested without consulting any locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Sends a MOUNT event when the listener installed a channel; a closed channel
// is not an error of the call.
boost::asio::awaitable<void> send_mount_event(const RPCContext& context, bool mounted) {
  if (!context.mount_events) co_return;
  // as_tuple hands back the error code as a value instead of throwing it, so the result can simply
  // be dropped.
  auto result = co_await context.mount_events->async_send(
      boost::system::error_code{}, mounted, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)result;
}

boost::asio::awaitable<IoResult<>> mountproc3_mnt(uint32_t xid, XdrReader& args, XdrWriter& reply,
                                                  const RPCContext& context) {
  std::vector<uint8_t> dirpath;
  ORVOLAN_CO_TRY(XDR::deserialize(args, dirpath));
  // Only a valid UTF-8 path is logged as text; any other path shows as empty.
  std::string_view shown = valid_utf8(dirpath)
                               ? std::string_view(reinterpret_cast<const char*>(dirpath.data()),
                                                  dirpath.size())
                               : std::string_view();
  QP_LOG(log(), debug, "mountproc3_mnt({},{:?}) ", xid, shown);
  auto path = mount_path_below_export(*context.export_path, dirpath);
  if (!path) {
    QP_LOG(log(), debug, "{} --> no matching export", xid);
    // A failure is still an accepted RPC reply; the MOUNT status word carries it.
    co_return put(reply, make_success_reply(xid), mountstat3::MNT3ERR_NOENT);
  }
  NFSFileSystem& fs = *context.file_system;
  auto id = co_await fs.path_to_id(std::vector<uint8_t>(path->begin(), path->end()));
  if (!id) {
    QP_LOG(log(), debug, "{} --> MNT3ERR_NOENT", xid);
    co_return put(reply, make_success_reply(xid), mountstat3::MNT3ERR_NOENT);
  }
  mountres3_ok ok;
  // The handle's bytes are those the file system gives for the resolved id.
  ok.fhandle = fs.id_to_fh(*id).data;
  ok.auth_flavors = {static_cast<uint32_t>(auth_flavor::AUTH_NULL),
                     static_cast<uint32_t>(auth_flavor::AUTH_UNIX)};
  QP_LOG(log(), debug, "{} --> {}", xid, debug_string(ok));
  // The mount event is sent only once the path has resolved, and before the reply is written.
  co_await send_mount_event(context, true);
  co_return put(reply, make_success_reply(xid), mountstat3::MNT3_OK, ok);
}

boost::asio::awaitable<IoResult<>> mountproc3_umnt(uint32_t xid, XdrReader& args,
                                                   XdrWriter& reply, const RPCContext& context) {
  nfsstring dirpath;
  ORVOLAN_CO_TRY(XDR::deserialize(args, dirpath));
  QP_LOG(log(), debug, "mountproc3_umnt({},{}) ", xid, dirpath);
  co_await send_mount_event(context, false);
  co_return put(reply, make_success_reply(xid), mountstat3::MNT3_OK);
}

boost::asio::awaitable<IoResult<>> mountproc3_umnt_all(uint32_t xid, XdrWriter& reply,
                                                       const RPCContext& context) {
  QP_LOG(log(), debug, "mountproc3_umnt_all({}) ", xid);
  co_await send_mount_event(context, false);
  co_return put(reply, make_success_reply(xid), mountstat3::MNT3_OK);
}

// EXPORT needs no file system access, so it runs without suspending.
IoResult<> mountproc3_export(uint32_t xid, XdrWriter& reply, const RPCContext& context) {
  QP_LOG(log(), debug, "mountproc3_export({}) ", xid);
  const std::string& name = *context.export_path;
  std::vector<uint8_t> dir(name.begin(), name.end());
  // One export: the entry, its (empty) group list, then the end of the list.
  return put(reply, make_success_reply(xid), true, dir, false, false);
}

}  // namespace

// Invalid UTF-8 becomes an empty path, which only an empty export name matches, and the match is a
// plain prefix test. E.g. export "/" and client "//a//": rest "/a//", then "a", giving "/a".
std::optional<std::string> mount_path_below_export(std::string_view export_name,
                                                   std::span<const uint8_t> client_path) {
  std::string_view path;
  if (valid_utf8(client_path)) {
    path = std::string_view(reinterpret_cast<const char*>(client_path.data()), client_path.size());
  }
  if (!path.starts_with(export_name)) return std::nullopt;
  std::string_view rest = path.substr(export_name.size());
  // Slashes first, then white space: "/ a/ " keeps the slash after the a.
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  // The result always starts with one slash, and a bare export path gives "/".
  return "/" + std::string(rest);
}

// args and context are taken by value so they live in the coroutine frame across suspensions,
// while reply is written in place through the pointer.
boost::asio::awaitable<IoResult<>> handle_mount(uint32_t xid, call_body call, XdrReader args,
                                                XdrWriter* reply, RPCContext context) {
  IoResult<> result;
  switch (call.proc) {
    case MOUNTPROC3_NULL: {
      QP_LOG(log(), debug, "mountproc3_null({}) ", xid);
      // NULL answers with the accepted header alone.
      rpc_msg header = make_success_reply(xid);
      QP_LOG(log(), debug, "\t{} --> {}", xid, debug_string(header));
      result = XDR::serialize(*reply, header);
      break;
    }
    case MOUNTPROC3_MNT:
      result = co_await mountproc3_mnt(xid, args, *reply, context);
      break;
    case MOUNTPROC3_UMNT:
      result = co_await mountproc3_umnt(xid, args, *reply, context);
      break;
    case MOUNTPROC3_UMNTALL:
      result = co_await mountproc3_umnt_all(xid, *reply, context);
      break;
    case MOUNTPROC3_EXPORT:
      result = mountproc3_export(xid, *reply, context);
      break;
    default:
      // Any other procedure gets a PROC_UNAVAIL reply without its arguments being read.
      result = XDR::serialize(*reply, proc_unavail_reply_message(xid));
      break;
  }
  co_return result;
}

}  // namespace quillport
