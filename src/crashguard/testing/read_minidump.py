#!/usr/bin/env python3
"""Reads a minidump file from the format's public layout and prints what the tests check.

Output: one "key: value" line each; lists are comma-separated. Exit status 1 for a file that is
not a well-formed minidump (a record that runs past the end of the file, for instance).
"""
import struct
import sys

STREAM_NAMES = {3: "threads", 4: "modules", 5: "memory", 6: "exception", 7: "system",
                9: "memory64", 11: "comment", 12: "handles", 15: "misc", 16: "memory_info",
                17: "thread_info"}


class Dump:
    def __init__(self, data):
        self.data = data

    def read(self, fmt, offset):
        size = struct.calcsize(fmt)
        if offset + size > len(self.data):
            raise ValueError("record at %d runs past the end of the file" % offset)
        return struct.unpack_from(fmt, self.data, offset)

    def block(self, size, rva):
        if rva + size > len(self.data):
            raise ValueError("block at %d (%d bytes) runs past the end of the file" % (rva, size))
        return self.data[rva:rva + size]

    def list_header(self, stream, fmt, header_size, entry_size):
        """The rva and entry count of a list stream whose header is (header size, entry size,
        count) in `fmt`; anything but the expected sizes is refused."""
        size, rva = stream
        got_header, got_entry, n = self.read(fmt, rva)
        if got_header != header_size or got_entry != entry_size or got_header + got_entry * n != size:
            raise ValueError("list stream with header %d, entry %d, count %d in %d bytes"
                             % (got_header, got_entry, n, size))
        return rva, n

    def string(self, rva):
        (length,) = self.read("<I", rva)
        return self.block(length, rva + 4).decode("utf-16-le")


def main(path):
    with open(path, "rb") as f:
        dump = Dump(f.read())
    signature, version, count, directory, _checksum, _stamp, flags = dump.read("<IIIIIIQ", 0)
    if signature != 0x504D444D:
        raise ValueError("no MDMP signature")
    out = {"version": "%#x" % (version & 0xFFFF), "flags": "%#x" % flags}
    streams = {}
    for i in range(count):
        stream_type, size, rva = dump.read("<III", directory + 12 * i)
        streams[stream_type] = (size, rva)
    out["streams"] = ",".join(STREAM_NAMES.get(t, str(t)) for t in sorted(streams))

    contexts = {}
    if 3 in streams:
        _size, rva = streams[3]
        (n,) = dump.read("<I", rva)
        ids, stacks = [], 0
        stack_sizes = {}
        for i in range(n):
            tid, _suspend, _pclass, _prio, _teb, _stack_start, stack_size, stack_rva, ctx_size, ctx_rva = \
                dump.read("<IIIIQQIIII", rva + 4 + 48 * i)
            dump.block(stack_size, stack_rva)
            ids.append(tid)
            stacks += 1 if stack_size else 0
            stack_sizes[tid] = stack_size
            if ctx_size >= 0x100:
                (rip,) = dump.read("<Q", ctx_rva + 0xF8)
                (rsp,) = dump.read("<Q", ctx_rva + 0x98)
                contexts[tid] = (rip, rsp)
        out["threads"] = ",".join(str(t) for t in ids)
        out["threads_with_stack"] = str(stacks)
    if 6 in streams:
        _size, rva = streams[6]
        tid, _align, code, eflags, _nested, address, nparams, _unused = dump.read("<IIIIQQII", rva)
        params = dump.read("<15Q", rva + 40)
        ctx_size, ctx_rva = dump.read("<II", rva + 40 + 120)
        (rip,) = dump.read("<Q", ctx_rva + 0xF8)
        out["exception_thread"] = str(tid)
        out["exception_code"] = "%#010x" % code
        out["exception_address"] = "%#x" % address
        out["exception_parameters"] = ",".join("%#x" % p for p in params[:nparams])
        out["exception_context_rip"] = "%#x" % rip
        out["exception_thread_listed"] = "yes" if str(tid) in out.get("threads", "").split(",") else "no"
        if 3 in streams:
            out["exception_thread_stack_bytes"] = str(stack_sizes.get(tid, 0))
    if 11 in streams:
        size, rva = streams[11]
        text = dump.block(size, rva).decode("utf-16-le")
        if not text.endswith("\0"):
            raise ValueError("comment without its terminating zero")
        out["comment"] = text[:-1].replace("\r", "\\r").replace("\n", "\\n")
    if 4 in streams:
        _size, rva = streams[4]
        (n,) = dump.read("<I", rva)
        names = []
        for i in range(n):
            _base, _size_of_image, _sum, _stamp, name_rva = dump.read("<QIIII", rva + 4 + 108 * i)
            names.append(dump.string(name_rva))
        out["modules"] = str(n)
        out["module_names"] = ",".join(names)
    if 5 in streams:
        _size, rva = streams[5]
        (n,) = dump.read("<I", rva)
        total = 0
        for i in range(n):
            _start, size, data_rva = dump.read("<QII", rva + 4 + 16 * i)
            dump.block(size, data_rva)
            total += size
        out["memory_ranges"] = str(n)
        out["memory_bytes"] = str(total)
    if 9 in streams:
        _size, rva = streams[9]
        n, base = dump.read("<QQ", rva)
        total = 0
        for i in range(n):
            _start, size = dump.read("<QQ", rva + 16 + 16 * i)
            total += size
        if base + total > len(dump.data):
            raise ValueError("memory64 data runs past the end of the file")
        out["memory64_ranges"] = str(n)
        out["memory64_bytes"] = str(total)
    if 7 in streams:
        _size, rva = streams[7]
        arch, _level, _rev, cpus, _ptype, major, minor, build, platform, csd = dump.read("<HHHBBIIIII", rva)
        out["architecture"] = str(arch)
        out["processors"] = str(cpus)
        out["os_version"] = "%d.%d.%d" % (major, minor, build)
        out["csd"] = dump.string(csd)
    if 16 in streams:
        _rva, n = dump.list_header(streams[16], "<IIQ", 16, 48)
        out["memory_info_entries"] = str(n)
    if 17 in streams:
        # The header is three 32-bit fields.
        rva, n = dump.list_header(streams[17], "<III", 12, 64)
        ids = [dump.read("<I", rva + 12 + 64 * i)[0] for i in range(n)]
        out["thread_info_threads"] = ",".join(str(t) for t in ids)
    if 15 in streams:
        _size, rva = streams[15]
        _size_of_info, _flags1, pid = dump.read("<III", rva)
        out["process_id"] = str(pid)
    for key, value in out.items():
        print("%s: %s" % (key, value))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except (ValueError, struct.error, UnicodeDecodeError) as e:
        print("error: %s" % e)
        sys.exit(1)
