#!/usr/bin/env python3
"""Writes the seed corpora of dispatch_fuzz and rpcwire_fuzz beside this file.

Handles name the fixture of dispatch_fuzz.cc: 8 bytes, the file id
little-endian (1 "/", 2 "/file", 3 "/dir", 4 "/dir/inner", 5 "/link").
Run it again after changing a seed; the files are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

PORTMAP, NFS, MOUNT, NFS_ACL = 100000, 100003, 100005, 100227


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack(">Q", v)


def opaque(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b + b"\0" * (-len(b) % 4)


def auth_unix(uid=0, gid=0, gids=()):
    body = u32(1) + opaque("fuzz") + u32(uid) + u32(gid) + u32(len(gids))
    body += b"".join(u32(g) for g in gids)
    return u32(1) + opaque(body)


AUTH_NULL = u32(0) + opaque(b"")


def call(xid, prog, vers, proc, args=b"", cred=None, rpcvers=2):
    cred = auth_unix() if cred is None else cred
    return u32(xid) + u32(0) + u32(rpcvers) + u32(prog) + u32(vers) + u32(proc) + cred + AUTH_NULL + args


def record(msg, fragments=1):
    """One record in `fragments` pieces, the last flag on the last one."""
    out = b""
    step = max(1, -(-len(msg) // fragments))
    pieces = [msg[i:i + step] for i in range(0, len(msg), step)] or [b""]
    for i, p in enumerate(pieces):
        last = 0x80000000 if i == len(pieces) - 1 else 0
        out += u32(len(p) | last) + p
    return out


def fh(fileid):
    return opaque(struct.pack("<Q", fileid))


def diropargs(dirid, name):
    return fh(dirid) + opaque(name)


def sattr(mode=None, uid=None, gid=None, size=None, atime=0, mtime=0):
    out = b""
    for v in (mode, uid, gid):
        out += u32(0) if v is None else u32(1) + u32(v)
    out += u32(0) if size is None else u32(1) + u64(size)
    for how in (atime, mtime):
        out += u32(how) + (u32(1234) + u32(5678) if how == 2 else b"")
    return out


VERF = b"\0" * 8

NFS_CALLS = {
    "null": (0, b""),
    "getattr": (1, fh(2)),
    "getattr_stale": (1, fh(99)),
    "getattr_badhandle": (1, opaque(b"abc")),
    "setattr": (2, fh(2) + sattr(mode=0o600, size=10, atime=1, mtime=2) + u32(0)),
    "setattr_guard": (2, fh(2) + sattr(uid=1000) + u32(1) + u32(1) + u32(2)),
    "lookup": (3, diropargs(1, "file")),
    "lookup_dotdot": (3, diropargs(3, "..")),
    "access": (4, fh(2) + u32(0x3F)),
    "readlink": (5, fh(5)),
    "read": (6, fh(2) + u64(10) + u32(50)),
    "read_past_end": (6, fh(2) + u64(1 << 40) + u32(1 << 30)),
    "write_unstable": (7, fh(2) + u64(0) + u32(16) + u32(0) + opaque(b"0123456789abcdef")),
    "write_filesync": (7, fh(4) + u64(5) + u32(4) + u32(2) + opaque(b"wxyz")),
    "write_count_mismatch": (7, fh(2) + u64(0) + u32(9) + u32(1) + opaque(b"abc")),
    "create_unchecked": (8, diropargs(1, "new") + u32(0) + sattr(mode=0o644)),
    "create_guarded": (8, diropargs(1, "file") + u32(1) + sattr()),
    "create_exclusive": (8, diropargs(3, "excl") + u32(2) + b"verifier"),
    "mkdir": (9, diropargs(1, "sub") + sattr(mode=0o755)),
    "symlink": (10, diropargs(1, "sym") + sattr() + opaque("dir/inner")),
    "mknod_fifo": (11, diropargs(1, "fifo") + u32(7) + sattr()),
    "remove": (12, diropargs(1, "file")),
    "rmdir": (13, diropargs(1, "dir")),
    "rename": (14, diropargs(1, "file") + diropargs(3, "moved")),
    "rename_into_self": (14, diropargs(1, "dir") + diropargs(3, "x")),
    "link": (15, fh(2) + diropargs(3, "hard")),
    "readdir": (16, fh(1) + u64(0) + VERF + u32(4096)),
    "readdir_cookie": (16, fh(1) + u64(2) + VERF + u32(100)),
    "readdirplus": (17, fh(1) + u64(0) + VERF + u32(1024) + u32(8192)),
    "readdirplus_small": (17, fh(3) + u64(0) + VERF + u32(10) + u32(200)),
    "fsstat": (18, fh(1)),
    "fsinfo": (19, fh(1)),
    "pathconf": (20, fh(1)),
    "commit": (21, fh(2) + u64(0) + u32(0)),
    "proc_unavail": (22, b""),
}

MOUNT_CALLS = {
    "null": (0, b""),
    "mnt": (1, opaque("/")),
    "mnt_path": (1, opaque("/dir")),
    "dump": (2, b""),
    "umnt": (3, opaque("/")),
    "umntall": (4, b""),
    "export": (5, b""),
}

PORTMAP_CALLS = {
    "null": (0, b""),
    "set": (1, u32(NFS) + u32(3) + u32(6) + u32(2049)),
    "unset": (2, u32(NFS) + u32(3) + u32(6) + u32(2049)),
    "getport": (3, u32(NFS) + u32(3) + u32(6) + u32(0)),
    "getport_mount": (3, u32(MOUNT) + u32(3) + u32(6) + u32(0)),
    "dump": (4, b""),
    "callit": (5, u32(NFS) + u32(3) + u32(0) + opaque(b"")),
}


def session():
    """A client's first minutes: mount, look around, write a file, read it back."""
    calls = [
        call(1, PORTMAP, 2, 3, PORTMAP_CALLS["getport"][1]),
        call(2, MOUNT, 3, 1, opaque("/")),
        call(3, NFS, 3, 19, fh(1)),
        call(4, NFS, 3, 3, diropargs(1, "dir")),
        call(5, NFS, 3, 8, diropargs(3, "f") + u32(0) + sattr(mode=0o644)),
        call(6, NFS, 3, 7, fh(6) + u64(0) + u32(8) + u32(0) + opaque(b"abcdefgh")),
        call(7, NFS, 3, 21, fh(6) + u64(0) + u32(0)),
        call(8, NFS, 3, 6, fh(6) + u64(0) + u32(4096)),
        call(9, NFS, 3, 17, fh(3) + u64(0) + VERF + u32(512) + u32(4096)),
        call(10, NFS, 3, 14, diropargs(3, "f") + diropargs(1, "g")),
        call(11, NFS, 3, 12, diropargs(1, "g")),
        call(12, MOUNT, 3, 3, opaque("/")),
    ]
    return b"".join(record(c, fragments=1 + i % 3) for i, c in enumerate(calls))


def dispatch_seeds():
    seeds = {}
    for prefix, prog, vers, table in (("nfs", NFS, 3, NFS_CALLS), ("mount", MOUNT, 3, MOUNT_CALLS),
                                      ("portmap", PORTMAP, 2, PORTMAP_CALLS)):
        for name, (proc, args) in table.items():
            seeds[f"{prefix}_{name}"] = record(call(0x1000 + proc, prog, vers, proc, args))
    seeds["nfs_getattr_nonroot"] = record(call(5, NFS, 3, 1, fh(2), cred=auth_unix(1000, 1000, [1, 2])))
    seeds["nfs_write_auth_null"] = record(call(6, NFS, 3, 7, NFS_CALLS["write_unstable"][1], cred=AUTH_NULL))
    seeds["nfs_vers2"] = record(call(7, NFS, 2, 1, fh(2)))
    seeds["mount_vers1"] = record(call(8, MOUNT, 1, 1, opaque("/")))
    seeds["rpcvers3"] = record(call(9, NFS, 3, 0, rpcvers=3))
    seeds["nfs_acl"] = record(call(10, NFS_ACL, 3, 1, fh(2)))
    seeds["unknown_prog"] = record(call(11, 123456, 1, 0))
    seeds["reply_not_call"] = record(u32(12) + u32(1) + u32(0) + AUTH_NULL + u32(0))
    seeds["getattr_three_fragments"] = record(call(13, NFS, 3, 1, fh(2)), fragments=3)
    seeds["retransmission"] = record(call(14, NFS, 3, 1, fh(2))) * 2
    seeds["session"] = session()
    return seeds


def steps(*items):
    """rpcwire_fuzz's built form: ('h', word) a header, ('f', n) n filler bytes (n < 5 MiB), ('b', bytes)."""
    out = b""
    for kind, v in items:
        if kind == "h":
            out += b"\0" + u32(v)
        elif kind == "f":
            out += (b"\1" if v <= 0xFFFF else b"\xf1") + u32(v)
        else:
            for i in range(0, len(v), 255):
                chunk = v[i:i + 255]
                out += b"\2" + u32(len(chunk)) + chunk
    return out


def rpcwire_seeds():
    null = call(1, NFS, 3, 0)
    mib = 1 << 20
    # Control byte: bit 0 built form, bits 1..3 the write piece size index.
    raw = lambda piece, stream: bytes([piece << 1]) + stream
    built = lambda piece, *items: bytes([1 | piece << 1]) + steps(*items)
    return {
        "null_call": raw(7, record(null)),
        "null_call_bytewise": raw(0, record(null)),
        "three_fragments": raw(2, record(call(2, NFS, 3, 1, fh(2)), fragments=3)),
        "two_calls": raw(4, record(null) + record(call(3, MOUNT, 3, 1, opaque("/")))),
        "empty_last_fragment": raw(3, u32(len(null)) + null + u32(0x80000000)),
        "empty_record": raw(7, u32(0x80000000)),
        "huge_header_then_close": raw(7, u32(0x7FFFFFFF) + b"abcd"),
        "truncated_header": raw(1, b"\x80\x00"),
        "record_at_cap": built(6, ("h", 2 * mib), ("f", 2 * mib), ("h", 0x80000000 | 2 * mib),
                               ("f", 2 * mib)),
        "record_over_cap": built(5, ("h", 4 * mib), ("f", 4 * mib), ("h", 0x80000001), ("b", b"x")),
        "write_1mib": built(6, ("h", 0x80000000 | (len(null) + mib)), ("b", null), ("f", mib),
                            ("h", 0x80000000 | len(null)), ("b", null)),
    }


def write(folder, seeds):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("dispatch_fuzz", dispatch_seeds())
    write("rpcwire_fuzz", rpcwire_seeds())
