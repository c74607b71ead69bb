/*
 * Writes a Windows-style minidump of a Linux process into an open file. MiniDumpWriteDump checks
 * its arguments, gathers the mappings and exception data into a request, empties the file and
 * hands both to write_dump. That function reserves room for the header and directory, appends the
 * streams one after another through a single dump_sink, and fills in the reserved room last, when
 * every location is known. Data that a stream refers to by RVA goes into the file before the
 * stream itself, so the helpers append strings, contexts and stacks first and then return the
 * stream's bytes for the caller to append. The sink carries the file position and the first write
 * error, which is checked once at the end.
 */
#include "platform/dbghelp.h"

#include <sys/utsname.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/dump/minidump_streams.h"
#include "platform/dump/process_facts.h"
#include "platform/files/file_object.h"
#include "platform/process/processes.h"
#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"
#include "platform/unicode.h"
#include "platform/winternl.h"

namespace qel::platform {
namespace {

using namespace dump;

// The x86-64 System V ABI lets a leaf function keep data in the 128 bytes below the stack pointer,
// so a stack copy has to start that far down to be complete.
constexpr std::uint64_t kRedZone = 128;
// 1 MiB, used both as the cap on the bytes copied per thread and as the farthest a stack mapping
// may lie above the stack pointer.
constexpr std::uint64_t kMaxStack = 1 << 20;
// Larger private mappings are reservations of address space (a sanitizer's shadow memory, for
// one), whose used pages cannot be listed in reasonable time: left out of full-memory dumps.
constexpr std::uint64_t kMaxFullMemoryMapping = 64ULL << 30;
// Reported for every thread; it is not read from the process.
constexpr std::uint32_t kNormalPriorityClass = 0x20;

// Writes the file from offset 0 on, at increasing offsets.
class dump_sink {
 public:
  // The descriptor is borrowed and must stay open as long as the sink is used.
  explicit dump_sink(int fd) : fd_(fd) {}
  std::uint64_t position() const { return position_; }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

  location append(const bytes& data) { return append(data.data().data(), data.size()); }
  // Returns the place of the data even when the write failed, and the position moves on
  // regardless, so callers can go on building records and test failed() later. Both numbers are
  // cut to 32 bits: for data beyond 4 GiB the result is meaningless, which is why
  // write_full_memory ignores it for page data.
  location append(const void* data, std::size_t size) {
    const location where{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(position_)};
    write_at(position_, data, size);
    position_ += size;
    return where;
  }
  // Does not move position_, so it can also go back and fill in reserved space. After the first
  // error it does nothing, which keeps that error for the final report.
  void write_at(std::uint64_t offset, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0 && error_ == 0) {
      // pwrite may take only part of the data; the loop then carries on from the first byte not
      // yet written.
      const ssize_t n = detail::retry_eintr([&] { return ::pwrite(fd_, p, size, static_cast<off_t>(offset)); });
      if (n <= 0) {
        // A write of zero bytes sets no errno, so it is reported as a full disk; without this the
        // loop would never end.
        error_ = n < 0 ? errno : ENOSPC;
        return;
      }
      p += n;
      offset += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
  }
  // RVAs of the format are 32-bit: everything but the full-memory data must lie below 4 GiB.
  bool addressable() const { return position_ <= 0xFFFFFFFFULL; }

 private:
  int fd_;
  // Offset of the next append, which is also the number of bytes appended so far.
  std::uint64_t position_ = 0;
  // errno of the first failed write, 0 while there is none. It is never reset.
  int error_ = 0;
};

// One thread as it was written: its registers, and where its stack and context ended up in the
// file. The thread list, the exception stream and the stack memory list all refer to these same
// bytes, so nothing is stored twice. A thread whose stack could not be read has stack_start 0 and
// an empty location.
struct dumped_thread {
  DWORD id = 0;
  CONTEXT context{};
  std::uint64_t stack_start = 0;
  location stack;
  location context_at;
};

// What is to be dumped, complete before the file is touched. Whether `exception` is set decides if
// an exception stream is planned and written; `exception_context` may be missing even then.
struct request {
  DWORD pid = 0;
  MINIDUMP_TYPE type = MiniDumpNormal;
  std::vector<mapping> mappings;
  std::optional<EXCEPTION_RECORD> exception;
  DWORD exception_thread = 0;
  std::optional<CONTEXT> exception_context;
};

bool has(MINIDUMP_TYPE type, MINIDUMP_TYPE bit) { return (type & bit) != 0; }

// Copies a T from `address`, which belongs to the dumped process if client_pointers is set and to
// this one otherwise. A remote object counts only if all of its bytes could be read; a null
// pointer gives false in both cases.
template <typename T>
bool read_object(const request& r, bool client_pointers, const void* address, T& out) {
  if (address == nullptr) return false;
  if (!client_pointers) {
    std::memcpy(&out, address, sizeof(T));
    return true;
  }
  return read_memory(r.pid, reinterpret_cast<std::uint64_t>(address), &out, sizeof(T)) == sizeof(T);
}

// The exception record and context the caller points to (in this process, or in the dumped
// one when the pointers are the client's).
bool load_exception(request& r, const MINIDUMP_EXCEPTION_INFORMATION& info) {
  EXCEPTION_POINTERS pointers{};
  if (!read_object(r, info.ClientPointers, info.ExceptionPointers, pointers)) return false;
  EXCEPTION_RECORD record{};
  if (!read_object(r, info.ClientPointers, pointers.ExceptionRecord, record)) return false;
  // Set only after both the pointers and the record were read, so a failure leaves the request
  // without an exception.
  r.exception = record;
  r.exception_thread = info.ThreadId;
  CONTEXT context{};
  // The context is optional: without it context_of falls back to what it can find out about the
  // thread.
  if (read_object(r, info.ClientPointers, pointers.ContextRecord, context)) r.exception_context = context;
  return true;
}

// Picks the best source of registers for a thread. The context supplied with the exception comes
// first, because by now the faulting thread has moved on from the place of the fault. The calling
// thread can capture itself. For other threads only the stack pointer and instruction pointer can
// be had, and only while they are blocked.
CONTEXT context_of(const request& r, DWORD tid) {
  CONTEXT context{};
  if (r.exception && tid == r.exception_thread && r.exception_context) return *r.exception_context;
  if (r.pid == GetCurrentProcessId() && tid == GetCurrentThreadId()) {
    RtlCaptureContext(&context);
    return context;
  }
  read_blocked_registers(r.pid, tid, context);  // best effort: zeroed when the thread runs
  return context;
}

// The readable mapping that holds `address`, else the nearest readable one above it within
// kMaxStack: a thread that overflowed its stack has its stack pointer in the guard gap or guard
// page just below the stack's mapping.
const mapping* stack_mapping_near(const std::vector<mapping>& mappings, std::uint64_t address) {
  // Relies on the mappings being in ascending address order, as the kernel lists them: the first
  // readable one that ends above the address is then the one that holds it or the nearest above.
  for (const mapping& m : mappings) {
    if (m.end <= address || !m.readable) continue;
    // Later mappings lie even farther away, so the search can end here.
    if (m.start > address && m.start - address > kMaxStack) return nullptr;
    return &m;
  }
  return nullptr;
}

// The stack as far as it is readable around the stack pointer: from the red zone below it (or
// the start of the stack's mapping, when the pointer lies below that) upward, at most kMaxStack.
location write_stack(dump_sink& sink, const request& r, const CONTEXT& context, std::uint64_t& start) {
  start = 0;
  // A zero stack pointer means the registers are not known, as for a thread that was running.
  if (context.Rsp == 0) return {};
  // The min keeps the subtraction from wrapping: an Rsp of 0x40 gives 0, not an address near the
  // top of the range.
  const std::uint64_t lowest = context.Rsp - std::min(context.Rsp, kRedZone);
  const mapping* m = stack_mapping_near(r.mappings, lowest);
  if (m == nullptr) return {};
  start = std::max(m->start, lowest);
  // For example, Rsp 0x7ffc10001080 in a mapping 0x7ffc10000000-0x7ffc10021000 gives start
  // 0x7ffc10001000 and a size of 0x20000 bytes.
  const std::uint64_t size = std::min(m->end - start, kMaxStack);
  std::string data(size, '\0');
  const std::size_t got = read_memory(r.pid, start, data.data(), size);
  // With nothing read, start goes back to 0 so that the thread's record does not name a range
  // without data. A short read is kept as far as it got.
  if (got == 0) {
    start = 0;
    return {};
  }
  return sink.append(data.data(), got);
}

// Appends each thread's context and stack and returns where they are; the list that refers to them
// is built afterwards by thread_list_of. The context has to be found first, since its stack
// pointer decides which stack bytes are copied.
std::vector<dumped_thread> write_threads(dump_sink& sink, const request& r) {
  std::vector<dumped_thread> threads;
  for (DWORD tid : read_thread_ids(r.pid)) {
    dumped_thread t;
    t.id = tid;
    t.context = context_of(r, tid);
    t.context_at = sink.append(&t.context, sizeof(t.context));
    t.stack = write_stack(sink, r, t.context, t.stack_start);
    threads.push_back(t);
  }
  return threads;
}

bytes thread_list_of(const std::vector<dumped_thread>& threads) {
  std::vector<thread_entry> entries;
  for (const auto& t : threads) entries.push_back({t.id, kNormalPriorityClass, t.stack_start, t.stack, t.context_at});
  return thread_list(entries);
}

bool is_elf_image(const request& r, const mapping& m) {
  char magic[4] = {};
  // The ELF header sits at the start of the file, so only a mapping of offset 0 can show it. The
  // literal is split because "\x7fE" would be read as one longer hex escape.
  return m.offset == 0 && read_memory(r.pid, m.start, magic, 4) == 4 &&
         std::memcmp(magic,
                     "\x7f"
                     "ELF",
                     4) == 0;
}

// Mapped ELF files: base at the mapping of offset 0, size up to the end of the last mapping of
// the same file that follows it.
bytes write_modules(dump_sink& sink, const request& r) {
  std::vector<module_entry> modules;
  for (std::size_t i = 0; i < r.mappings.size(); ++i) {
    const mapping& m = r.mappings[i];
    // Inode 0 marks anonymous memory and kernel areas such as [heap]. The ELF test comes last
    // because it reads the other process's memory.
    if (m.inode == 0 || m.path.empty() || m.path[0] != '/' || !is_elf_image(r, m)) continue;
    std::uint64_t end = m.end;
    // Stops at the first mapping with another path. With one file at 0x1000-0x2000, 0x2000-0x5000
    // and 0x5000-0x6000, the module has base 0x1000 and size 0x5000.
    for (std::size_t j = i + 1; j < r.mappings.size() && r.mappings[j].path == m.path; ++j) end = r.mappings[j].end;
    const location name = sink.append(minidump_string(unicode::path_to_wide(m.path)));
    // The format's size field has 32 bits, so a larger span is capped rather than wrapped.
    modules.push_back(
        {m.start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end - m.start, 0xFFFFFFFF)), name.rva});
  }
  return module_list(modules);
}

// Needs r.exception to be set; write_dump calls it only then.
bytes exception_of(const request& r, const std::vector<dumped_thread>& threads) {
  exception_fields f;
  const EXCEPTION_RECORD& record = *r.exception;
  f.thread_id = r.exception_thread;
  f.code = record.ExceptionCode;
  f.flags = record.ExceptionFlags;
  f.nested_record = reinterpret_cast<std::uint64_t>(record.ExceptionRecord);
  f.address = reinterpret_cast<std::uint64_t>(record.ExceptionAddress);
  // The count comes from memory the caller or another process supplied, so it is capped before it
  // bounds the copy into the fixed parameter array.
  f.parameter_count = std::min(record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
  for (DWORD i = 0; i < f.parameter_count; ++i) f.parameters[i] = record.ExceptionInformation[i];
  // Points at the context already written for the thread. If the thread is not in the list, for
  // instance because it has ended, the location stays empty.
  for (const auto& t : threads)
    if (t.id == r.exception_thread) f.context = t.context_at;
  return exception_stream(f);
}

bytes write_system_info(dump_sink& sink) {
  system_fields f;
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  f.architecture = system.wProcessorArchitecture;
  f.level = system.wProcessorLevel;
  f.revision = system.wProcessorRevision;
  // The field is a single byte, so more than 255 processors are reported as 255.
  f.processors = static_cast<std::uint8_t>(std::min<DWORD>(system.dwNumberOfProcessors, 255));
  RTL_OSVERSIONINFOEXW version{};
  // RtlGetVersion uses the size to tell which version structure it was given, so it must be set
  // before the call.
  version.dwOSVersionInfoSize = sizeof(version);
  RtlGetVersion(&version);
  f.major = version.dwMajorVersion;
  f.minor = version.dwMinorVersion;
  f.build = version.dwBuildNumber;
  f.platform_id = version.dwPlatformId;
  f.product_type = version.wProductType;
  f.suite_mask = version.wSuiteMask;
  utsname names{};
  std::string kernel = "Linux";
  if (::uname(&names) == 0) kernel = std::string(names.sysname) + " " + names.release + " " + names.version;
  // The kernel's name and release go where Windows puts its service pack text. The string is
  // appended here, ahead of the stream that holds its RVA.
  f.service_pack_rva = sink.append(minidump_string(unicode::utf8_to_wide(kernel))).rva;
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // CPUID leaf 0 spreads the twelve vendor characters over EBX, EDX and ECX, in that order and
    // not in register order.
    f.vendor[0] = b, f.vendor[1] = d, f.vendor[2] = c;
    // Leaf 1 gives the family, model and stepping in EAX and feature bits in EDX. A leaf the
    // processor does not support leaves its fields at zero.
    if (__get_cpuid(1, &a, &b, &c, &d)) f.version_information = a, f.feature_information = d;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) f.extended_features = d;
  }
#endif
  return system_info(f);
}

bytes misc_of(const request& r) {
  misc_fields f;
  f.process_id = r.pid;
  if (auto times = read_task_times(r.pid, std::nullopt)) {
    // The Unix epoch as a FILETIME, in 100 ns units since 1601. A creation time of
    // 133444736000000000 leaves 17000000000000000, which divided by 10000000 is 1700000000 seconds
    // since 1970.
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
    f.create_time = static_cast<std::uint32_t>((times->creation_filetime - kUnixEpoch) / 10000000);
    f.user_seconds = static_cast<std::uint32_t>(times->user_100ns / 10000000);
    f.kernel_seconds = static_cast<std::uint32_t>(times->kernel_100ns / 10000000);
  }
  return misc_info(f);
}

// Translates mapping permissions to PAGE_ constants. A writable private mapping counts as
// write-copy and a writable shared one as read-write: rw-p gives 0x08, rw-s gives 0x04, r-xp gives
// 0x20. Windows has no write-only protection, so write permission without read gives the same
// values as with it.
DWORD protection_of(const mapping& m) {
  if (!m.readable && !m.writable && !m.executable) return 0x01;  // PAGE_NOACCESS
  if (m.executable) return m.writable ? (m.is_private ? 0x80 : 0x40) : 0x20;
  return m.writable ? (m.is_private ? 0x08 : 0x04) : 0x02;
}

// Describes each mapping as a committed region and an allocation of its own, so base and
// allocation base are equal, as are the current and the initial protection.
bytes memory_info_of(const request& r) {
  constexpr std::uint32_t kCommit = 0x1000, kImage = 0x1000000, kMapped = 0x40000, kPrivate = 0x20000;
  std::vector<memory_info_entry> entries;
  for (const mapping& m : r.mappings) {
    // The type is chosen per mapping, not per file: the executable part of a library is an image,
    // its read-only data a mapped file.
    const std::uint32_t type = m.inode == 0 ? kPrivate : (m.executable ? kImage : kMapped);
    entries.push_back({m.start, m.start, protection_of(m), m.size(), kCommit, protection_of(m), type});
  }
  return memory_info_list(entries);
}

// Goes by the threads already dumped instead of listing them anew, so that this stream and the
// thread list name the same ids. A thread that has ended since keeps zero times.
bytes thread_info_of(const request& r, const std::vector<dumped_thread>& threads) {
  std::vector<thread_info_entry> entries;
  for (const auto& t : threads) {
    thread_info_entry e{t.id};
    if (auto times = read_task_times(r.pid, t.id))
      e.create_time = times->creation_filetime, e.kernel_time = times->kernel_100ns, e.user_time = times->user_100ns;
    entries.push_back(e);
  }
  return thread_info_list(entries);
}

bytes write_handles(dump_sink& sink, const request& r) {
  std::vector<handle_entry> entries;
  // Written once and shared, since every descriptor is reported with the same type name.
  const location file_type = sink.append(minidump_string(L"File"));
  for (const auto& d : read_descriptors(r.pid)) {
    const location name = sink.append(minidump_string(unicode::path_to_wide(d.target)));
    entries.push_back({d.number, file_type.rva, name.rva});
  }
  return handle_data(entries);
}

// Lists the stacks that write_threads put into the file, without copying them again. Threads
// without stack data are skipped.
bytes stack_memory_of(const std::vector<dumped_thread>& threads) {
  std::vector<memory_entry> ranges;
  for (const auto& t : threads)
    if (t.stack.size > 0) ranges.push_back({t.stack_start, t.stack});
  return memory_list(ranges);
}

bool wanted_for_full_memory(const mapping& m) {
  // rfind with position 0 can match only at the start, so it tests for a prefix. Device mappings
  // and the two kernel areas are left out, as are shared mappings.
  return m.readable && m.is_private && m.size() <= kMaxFullMemoryMapping && m.path.rfind("/dev/", 0) != 0 &&
         m.path != "[vvar]" && m.path != "[vsyscall]";
}

// The descriptors first (their place must be a 32-bit RVA), then the data of every range; a
// page that cannot be read after all is written as zeros, so that the ranges stay in step.
location write_full_memory(dump_sink& sink, const request& r) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const mapping& m : r.mappings)
    if (wanted_for_full_memory(m))
      for (const address_range& run : present_pages(r.pid, m)) ranges.emplace_back(run.start, run.size);
  // Must equal the size of what memory64_list returns, a 16-byte header and 16 bytes per range,
  // because the list contains the offset of the data behind it. At position 5000 with 3 ranges the
  // list takes 64 bytes and the data start at 5064.
  const std::uint64_t list_size = 16 + 16 * ranges.size();
  const location list = sink.append(memory64_list(ranges, sink.position() + list_size));
  std::string chunk(1 << 20, '\0');
  for (const auto& [start, size] : ranges) {
    // Stopping on a failed sink avoids reading the rest of what may be gigabytes of memory for
    // nothing.
    for (std::uint64_t done = 0; done < size && !sink.failed();) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
      const std::size_t got = read_memory(r.pid, start + done, chunk.data(), part);
      // After a short read the buffer still holds bytes of the chunk before; they must not end up
      // in the dump as this range's data.
      std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(got), chunk.begin() + static_cast<std::ptrdiff_t>(part),
                '\0');
      sink.append(chunk.data(), part);
      done += part;
    }
  }
  return list;
}

BOOL write_dump(dump_sink& sink, const request& r, const MINIDUMP_USER_STREAM_INFORMATION* user_streams) {
  std::vector<directory_entry> entries;
  const std::uint32_t user_count = user_streams ? user_streams->UserStreamCount : 0;
  // System info, misc info, threads, modules, memory, and the optional ones.
  const std::uint32_t planned = 5 + (r.exception ? 1 : 0) + (has(r.type, MiniDumpWithFullMemoryInfo) ? 1 : 0) +
                                (has(r.type, MiniDumpWithThreadInfo) ? 1 : 0) +
                                (has(r.type, MiniDumpWithHandleData) ? 1 : 0) + user_count;
  // Reserves the header and directory as zeros. `planned` has to match the number of entries
  // pushed below, or the directory would run into the first stream. With no optional streams it is
  // 5, and the first data lie at 32 + 12 * 5 = 92.
  sink.append(std::string(kHeaderSize + kDirectoryEntrySize * planned, '\0').data(),
              kHeaderSize + kDirectoryEntrySize * planned);
  // The inner call runs first, so the strings it appends come before the stream, and the location
  // returned is that of the stream alone. The same holds for the other write_ helpers below.
  entries.push_back({SystemInfoStream, sink.append(write_system_info(sink))});
  entries.push_back({MiscInfoStream, sink.append(misc_of(r))});
  const std::vector<dumped_thread> threads = write_threads(sink, r);
  entries.push_back({ThreadListStream, sink.append(thread_list_of(threads))});
  entries.push_back({ModuleListStream, sink.append(write_modules(sink, r))});
  if (r.exception) entries.push_back({ExceptionStream, sink.append(exception_of(r, threads))});
  if (has(r.type, MiniDumpWithFullMemoryInfo))
    entries.push_back({MemoryInfoListStream, sink.append(memory_info_of(r))});
  if (has(r.type, MiniDumpWithThreadInfo))
    entries.push_back({ThreadInfoListStream, sink.append(thread_info_of(r, threads))});
  if (has(r.type, MiniDumpWithHandleData)) entries.push_back({HandleDataStream, sink.append(write_handles(sink, r))});
  for (ULONG i = 0; i < user_count; ++i) {
    const MINIDUMP_USER_STREAM& s = user_streams->UserStreamArray[i];
    // valid_user_streams has made sure that a null buffer comes only with size 0; such a stream
    // still gets its directory entry.
    entries.push_back({s.Type, sink.append(s.Buffer, s.Buffer ? s.BufferSize : 0)});
  }
  // Tested before the full memory is written, as its page data may lie beyond 4 GiB. It is found
  // through a 64-bit offset in the list, not through an RVA.
  if (!sink.addressable()) return detail::fail_with(ERROR_FILE_TOO_LARGE);
  if (has(r.type, MiniDumpWithFullMemory))
    entries.push_back({Memory64ListStream, write_full_memory(sink, r)});
  else
    entries.push_back({MemoryListStream, sink.append(stack_memory_of(threads))});
  const bytes head = header({planned, kHeaderSize, static_cast<std::uint32_t>(std::time(nullptr)), r.type});
  // Written after all the data, so a dump that breaks off earlier starts with zeros and lacks the
  // signature.
  sink.write_at(0, head.data().data(), head.size());
  const bytes list = directory(entries);
  sink.write_at(kHeaderSize, list.data().data(), list.size());
  // One test is enough for all writes above, because the sink keeps its first error.
  if (sink.failed()) return detail::fail_errno(sink.error());
  return TRUE;
}

// Accepts a missing structure, a null array with count 0 and a null buffer with size 0. It runs
// before the file is emptied, so a bad stream costs the caller nothing.
bool valid_user_streams(const MINIDUMP_USER_STREAM_INFORMATION* streams) {
  if (streams == nullptr) return true;
  if (streams->UserStreamCount > 0 && streams->UserStreamArray == nullptr) return false;
  for (ULONG i = 0; i < streams->UserStreamCount; ++i)
    if (streams->UserStreamArray[i].BufferSize > 0 && streams->UserStreamArray[i].Buffer == nullptr) return false;
  return true;
}

}  // namespace

BOOL MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                       MINIDUMP_EXCEPTION_INFORMATION* exception, MINIDUMP_USER_STREAM_INFORMATION* user_streams,
                       MINIDUMP_CALLBACK_INFORMATION* callback) {
  // Callbacks are not supported, so passing one is refused instead of being ignored.
  if (callback != nullptr || !valid_user_streams(user_streams)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (auto injected = detail::injected_failure("MiniDumpWriteDump")) return detail::fail_with(*injected);
  const auto handle_pid = detail::process_id_of(process, ~DWORD{0});
  if (!handle_pid) return FALSE;
  // The process is named twice, by handle and by id, and both must agree; from here on the id
  // alone is used.
  if (*handle_pid != process_id) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  request r;
  r.pid = process_id;
  r.type = type;
  auto mappings = read_mappings(process_id);
  if (!mappings) return detail::fail_errno();
  r.mappings = std::move(*mappings);
  // Everything that can fail while gathering the request comes before ftruncate, so such a failure
  // leaves the file's old content in place.
  if (exception != nullptr && !load_exception(r, *exception)) return detail::fail_with(ERROR_PARTIAL_COPY);
  // The sink writes at absolute offsets and never shortens the file, so without this the tail of a
  // longer old file would remain behind the dump.
  if (::ftruncate(object->fd(), 0) != 0) return detail::fail_errno();
  dump_sink sink(object->fd());
  return write_dump(sink, r, user_streams);
}

}  // namespace qel::platform
