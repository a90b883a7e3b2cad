/*
 * Turns the libnfs raw asynchronous MOUNT and NFS version 3 calls into blocking calls that answer
 * a std::expected. Each NfsClient method fills an args struct and hands `pool_.call` two lambdas:
 * one starts the async request, the other copies what it needs out of the decoded reply into
 * locals captured by reference, which are read once the call returns. A failed call becomes EIO,
 * and a server status other than OK becomes an errno through errno_of_nfsstat. mount_export opens
 * its own Connection instead and retries with growing pauses until its deadline.
 */
#include "linux/mount_nfs/mount_nfs_client.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>

namespace mount_nfs {
namespace {

// Builds a view, not a copy: data_val points into `fh`'s own bytes, so `fh` must stay alive and
// unchanged until the call that sends it returns. The const_cast is there only because the libnfs
// field is a plain char*.
nfs_fh3 fh3(const FileHandle& fh) {
  nfs_fh3 out{};
  out.data.data_len = static_cast<u_int>(fh.size());
  out.data.data_val = const_cast<char*>(fh.data());
  return out;
}

timespec to_timespec(const nfstime3& t) { return {static_cast<time_t>(t.seconds), static_cast<long>(t.nseconds)}; }

struct stat to_stat(const fattr3& a) {
  struct stat st {};
  // The switch has no default, so a type it does not list keeps this S_IFREG.
  mode_t type = S_IFREG;
  switch (a.type) {
    case NF3REG: type = S_IFREG; break;
    case NF3DIR: type = S_IFDIR; break;
    case NF3BLK: type = S_IFBLK; break;
    case NF3CHR: type = S_IFCHR; break;
    case NF3LNK: type = S_IFLNK; break;
    case NF3SOCK: type = S_IFSOCK; break;
    case NF3FIFO: type = S_IFIFO; break;
  }
  // Only the permission, setuid, setgid and sticky bits are taken from the server's mode, so they
  // cannot disturb the type bits chosen above.
  st.st_mode = type | (a.mode & 07777);
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_size = static_cast<off_t>(a.size);
  // Bytes used are rounded up to whole 512-byte blocks: 0 gives 0, 1 gives 1, 513 gives 2.
  st.st_blocks = static_cast<blkcnt_t>((a.used + 511) / 512);
  st.st_ino = a.fileid;
  // specdata1 is taken as the major number and specdata2 as the minor.
  st.st_rdev = makedev(a.rdev.specdata1, a.rdev.specdata2);
  st.st_atim = to_timespec(a.atime);
  st.st_mtim = to_timespec(a.mtime);
  st.st_ctim = to_timespec(a.ctime);
  return st;
}

// Copies exactly out.size() bytes, so `v` must point at a field at least that long, such as a
// verifier in a reply.
Verifier verifier(const char* v) {
  Verifier out;
  std::memcpy(out.data(), v, out.size());
  return out;
}

}  // namespace

// Any status not listed, including unknown ones, becomes EIO. STALE and BADHANDLE both become
// ESTALE, and JUKEBOX (the server asks to be retried later) becomes EAGAIN.
int errno_of_nfsstat(int status) {
  switch (status) {
    case NFS3ERR_PERM: return EPERM;
    case NFS3ERR_NOENT: return ENOENT;
    case NFS3ERR_IO: return EIO;
    case NFS3ERR_NXIO: return ENXIO;
    case NFS3ERR_ACCES: return EACCES;
    case NFS3ERR_EXIST: return EEXIST;
    case NFS3ERR_XDEV: return EXDEV;
    case NFS3ERR_NODEV: return ENODEV;
    case NFS3ERR_NOTDIR: return ENOTDIR;
    case NFS3ERR_ISDIR: return EISDIR;
    case NFS3ERR_INVAL: return EINVAL;
    case NFS3ERR_FBIG: return EFBIG;
    case NFS3ERR_NOSPC: return ENOSPC;
    case NFS3ERR_ROFS: return EROFS;
    case NFS3ERR_MLINK: return EMLINK;
    case NFS3ERR_NAMETOOLONG: return ENAMETOOLONG;
    case NFS3ERR_NOTEMPTY: return ENOTEMPTY;
    case NFS3ERR_DQUOT: return EDQUOT;
    case NFS3ERR_STALE: return ESTALE;
    case NFS3ERR_BADHANDLE: return ESTALE;
    case NFS3ERR_NOTSUPP: return EOPNOTSUPP;
    case NFS3ERR_JUKEBOX: return EAGAIN;
    default: return EIO;
  }
}

std::expected<FileHandle, std::string> mount_export(const Endpoint& ep, const std::string& export_path,
                                                    Clock::time_point deadline) {
  // Returned as is when the deadline has already passed and no attempt is made.
  std::string last = "no answer";
  auto pause = std::chrono::milliseconds(50);
  // The server may be a moment away from listening; keep trying until the
  // deadline, then give up with the last failure.
  while (Clock::now() < deadline) {
    // Every attempt opens a fresh connection, bounded by the same overall deadline.
    auto c = Connection::open(ep, deadline);
    if (c) {
      int status = -1;
      FileHandle fh;
      // Copied because the MOUNT call takes a non-const char*.
      std::string path = export_path;
      auto r = (*c)->call(
          [&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_mount3_mnt_async(rpc, cb, path.data(), priv); },
          [&](void* data) {
            auto* res = static_cast<mountres3*>(data);
            status = res->fhs_status;
            if (status == MNT3_OK) {
              const auto& h = res->mountres3_u.mountinfo.fhandle;
              // The handle bytes are copied while the reply is still valid; nothing of the reply
              // is kept afterwards.
              fh.assign(h.fhandle3_val, h.fhandle3_len);
            }
          },
          deadline);
      // Only a failed call is retried. Any answer from the server, refusals included, ends the
      // loop at once.
      if (r) {
        if (status == MNT3_OK) return fh;
        if (status == MNT3ERR_NOENT) return std::unexpected(std::string("No such file or directory"));
        if (status == MNT3ERR_ACCES || status == MNT3ERR_PERM) return std::unexpected(std::string("Permission denied"));
        return std::unexpected("the server refused the mount (status " + std::to_string(status) + ")");
      }
      last = r.error();
    } else {
      last = c.error();
    }
    // The pause doubles up to a cap: 50, 100, 200, 400, then 500 ms each time. The sleep does not
    // check the deadline, so the last one may end past it.
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(500));
  }
  return std::unexpected(last);
}

std::expected<struct stat, int> NfsClient::getattr(const FileHandle& fh) {
  GETATTR3args args{};
  args.object = fh3(fh);
  int status = NFS3_OK;
  struct stat st {};
  auto r = pool_.call([&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_nfs3_getattr_async(rpc, cb, &args, priv); },
                      [&](void* data) {
                        auto* res = static_cast<GETATTR3res*>(data);
                        status = res->status;
                        if (status == NFS3_OK) st = to_stat(res->GETATTR3res_u.resok.obj_attributes);
                      });
  // EIO marks a call that never completed; a status from the server is mapped separately below.
  if (!r) return std::unexpected(EIO);
  if (status != NFS3_OK) return std::unexpected(errno_of_nfsstat(status));
  return st;
}

std::expected<std::pair<FileHandle, struct stat>, int> NfsClient::lookup(const FileHandle& dir,
                                                                        const std::string& name) {
  LOOKUP3args args{};
  args.what.dir = fh3(dir);
  // Copied because LOOKUP3args takes a non-const char* name.
  std::string n = name;
  args.what.name = n.data();
  int status = NFS3_OK;
  FileHandle fh;
  std::optional<struct stat> st;
  auto r = pool_.call([&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_nfs3_lookup_async(rpc, cb, &args, priv); },
                      [&](void* data) {
                        auto* res = static_cast<LOOKUP3res*>(data);
                        status = res->status;
                        if (status != NFS3_OK) return;
                        const auto& ok = res->LOOKUP3res_u.resok;
                        fh.assign(ok.object.data.data_val, ok.object.data.data_len);
                        if (ok.obj_attributes.attributes_follow)
                          st = to_stat(ok.obj_attributes.post_op_attr_u.attributes);
                      });
  if (!r) return std::unexpected(EIO);
  if (status != NFS3_OK) return std::unexpected(errno_of_nfsstat(status));
  // Attributes are optional in a LOOKUP reply; without them a second GETATTR on the new handle
  // supplies them, and its error is the one returned.
  if (!st) {
    auto a = getattr(fh);
    if (!a) return std::unexpected(a.error());
    st = *a;
  }
  return std::pair{fh, *st};
}

std::expected<struct stat, int> NfsClient::setattr(const FileHandle& fh, const AttrChange& change) {
  SETATTR3args args{};
  args.object = fh3(fh);
  auto& n = args.new_attributes;
  // Each comma expression sets both the set_it flag and the value; members left unset keep set_it
  // 0 from the value-initialized args, so the server leaves them alone.
  if (change.mode) n.mode.set_it = 1, n.mode.set_mode3_u.mode = *change.mode;
  if (change.uid) n.uid.set_it = 1, n.uid.set_uid3_u.uid = *change.uid;
  if (change.gid) n.gid.set_it = 1, n.gid.set_gid3_u.gid = *change.gid;
  if (change.size) n.size.set_it = 1, n.size.set_size3_u.size = *change.size;
  if (change.atime) {
    // The UTIME_NOW marker asks the server to use its own clock; any other time is sent as the
    // client's, with seconds and nanoseconds cast to 32 bits.
    if (change.atime->tv_nsec == UTIME_NOW) {
      n.atime.set_it = SET_TO_SERVER_TIME;
    } else {
      n.atime.set_it = SET_TO_CLIENT_TIME;
      n.atime.set_atime_u.atime = {static_cast<uint32_t>(change.atime->tv_sec), static_cast<uint32_t>(change.atime->tv_nsec)};
    }
  }
  if (change.mtime) {
    if (change.mtime->tv_nsec == UTIME_NOW) {
      n.mtime.set_it = SET_TO_SERVER_TIME;
    } else {
      n.mtime.set_it = SET_TO_CLIENT_TIME;
      n.mtime.set_mtime_u.mtime = {static_cast<uint32_t>(change.mtime->tv_sec), static_cast<uint32_t>(change.mtime->tv_nsec)};
    }
  }
  int status = NFS3_OK;
  std::optional<struct stat> st;
  auto r = pool_.call([&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_nfs3_setattr_async(rpc, cb, &args, priv); },
                      [&](void* data) {
                        auto* res = static_cast<SETATTR3res*>(data);
                        status = res->status;
                        if (status == NFS3_OK && res->SETATTR3res_u.resok.obj_wcc.after.attributes_follow)
                          st = to_stat(res->SETATTR3res_u.resok.obj_wcc.after.post_op_attr_u.attributes);
                      });
  if (!r) return std::unexpected(EIO);
  if (status != NFS3_OK) return std::unexpected(errno_of_nfsstat(status));
  // The change has already been applied at this point; if the reply carried no attributes, a
  // separate GETATTR answers them, and its failure is returned even though the SETATTR succeeded.
  if (!st) return getattr(fh);
  return *st;
}

// The listing starts with cookie 0 and a zero verifier. Each later page takes the last entry's
// cookie and the verifier of the page before it.
std::expected<DirPage, int> NfsClient::readdir(const FileHandle& dir, uint64_t cookie, const Verifier& cookieverf) {
  READDIR3args args{};
  args.dir = fh3(dir);
  args.cookie = cookie;
  std::memcpy(args.cookieverf, cookieverf.data(), cookieverf.size());
  // Asks for at most 32768 bytes of reply per page.
  args.count = 32768;
  int status = NFS3_OK;
  DirPage page;
  auto r = pool_.call([&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_nfs3_readdir_async(rpc, cb, &args, priv); },
                      [&](void* data) {
                        auto* res = static_cast<READDIR3res*>(data);
                        status = res->status;
                        if (status != NFS3_OK) return;
                        const auto& ok = res->READDIR3res_u.resok;
                        page.cookieverf = verifier(ok.cookieverf);
                        page.eof = ok.reply.eof != 0;
                        // libnfs decodes the entries into memory that is not
                        // always aligned for them: copy each out first.
                        for (const void* p = ok.reply.entries; p;) {
                          // Each entry is copied out before use; the copy's nextentry links to the
                          // next one, ending at null.
                          entry3 e;
                          std::memcpy(&e, p, sizeof e);
                          // A null name from the server becomes an empty name rather than a null
                          // pointer.
                          page.entries.push_back({e.fileid, e.name ? e.name : "", e.cookie});
                          p = e.nextentry;
                        }
                      });
  if (!r) return std::unexpected(EIO);
  if (status != NFS3_OK) return std::unexpected(errno_of_nfsstat(status));
  return page;
}

std::expected<NfsClient::ReadResult, int> NfsClient::read(const FileHandle& fh, uint64_t offset, uint32_t count,
                                                          const ReadSink& take,
                                                          std::optional<Clock::time_point> give_up) {
  READ3args args{};
  args.file = fh3(fh);
  args.offset = offset;
  args.count = count;
  int status = NFS3_OK;
  ReadResult result{0, false};
  auto r = pool_.call([&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_nfs3_read_async(rpc, cb, &args, priv); },
                      [&](void* data) {
                        auto* res = static_cast<READ3res*>(data);
                        status = res->status;
                        if (status != NFS3_OK) return;
                        const auto& ok = res->READ3res_u.resok;
                        // Never more than was asked for, whatever the reply claims.
                        const size_t n = std::min<size_t>(ok.data.data_len, count);
                        result = {n, ok.eof != 0};
                        // `take` runs inside the reply callback, so the span it gets is valid only
                        // until it returns.
                        take({reinterpret_cast<const uint8_t*>(ok.data.data_val), n}, result.eof);
                      },
                      give_up);
  if (!r) return std::unexpected(EIO);
  if (status != NFS3_OK) return std::unexpected(errno_of_nfsstat(status));
  return result;
}

// Passes no give_up, so it keeps trying for as long as the mount lasts. result.count says how many
// leading bytes of `out` were filled; the rest are left as they were.
std::expected<NfsClient::ReadResult, int> NfsClient::read(const FileHandle& fh, uint64_t offset,
                                                          std::span<uint8_t> out) {
  return read(fh, offset, static_cast<uint32_t>(out.size()),
              [&](std::span<const uint8_t> data, bool) { std::memcpy(out.data(), data.data(), data.size()); });
}

std::expected<NfsClient::WriteResult, int> NfsClient::write(const FileHandle& fh, uint64_t offset,
                                                            std::span<const uint8_t> data, bool stable,
                                                            std::optional<Clock::time_point> give_up) {
  WRITE3args args{};
  args.file = fh3(fh);
  args.offset = offset;
  args.count = static_cast<count3>(data.size());
  // UNSTABLE data may be lost on a server restart until a COMMIT answers with the same verifier.
  args.stable = stable ? FILE_SYNC : UNSTABLE;
  args.data.data_len = static_cast<u_int>(data.size());
  args.data.data_val = reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
  int status = NFS3_OK;
  WriteResult result{};
  uint32_t count = 0;
  auto r = pool_.call([&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_nfs3_write_async(rpc, cb, &args, priv); },
                      [&](void* d) {
                        auto* res = static_cast<WRITE3res*>(d);
                        status = res->status;
                        if (status != NFS3_OK) return;
                        const auto& ok = res->WRITE3res_u.resok;
                        count = ok.count;
                        // Anything but UNSTABLE, so DATA_SYNC counts as stable too.
                        result.stable = ok.committed != UNSTABLE;
                        result.verf = verifier(ok.verf);
                      },
                      give_up);
  if (!r) return std::unexpected(EIO);
  if (status != NFS3_OK) return std::unexpected(errno_of_nfsstat(status));
  // A short write is not something this server does; treat it as failed
  // rather than guess which bytes arrived.
  if (count != data.size()) return std::unexpected(EIO);
  return result;
}

// Offset and count stay 0 from value initialization, which asks the server to commit the whole
// file.
std::expected<Verifier, int> NfsClient::commit(const FileHandle& fh, std::optional<Clock::time_point> give_up) {
  COMMIT3args args{};
  args.file = fh3(fh);
  int status = NFS3_OK;
  // Stays all zero unless the server answers OK, and it is returned only in that case.
  Verifier verf{};
  auto r = pool_.call([&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_nfs3_commit_async(rpc, cb, &args, priv); },
                      [&](void* d) {
                        auto* res = static_cast<COMMIT3res*>(d);
                        status = res->status;
                        if (status == NFS3_OK) verf = verifier(res->COMMIT3res_u.resok.verf);
                      },
                      give_up);
  if (!r) return std::unexpected(EIO);
  if (status != NFS3_OK) return std::unexpected(errno_of_nfsstat(status));
  return verf;
}

}  // namespace mount_nfs
