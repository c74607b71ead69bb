// Private to the dump library: the byte layout of the minidump format's records. Every record
// is little-endian and packed (4-byte alignment at most), so records are built byte by byte
// rather than from C++ structures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windef.h"

namespace qel::platform::dump {

// Stored low byte first, the value reads as the four letters in the file.
inline constexpr std::uint32_t kSignature = 0x504D444D;  // "MDMP"
inline constexpr std::uint32_t kVersion = 0xA793;
// Also the RVA of the directory, which follows the header directly.
inline constexpr std::uint32_t kHeaderSize = 32;
inline constexpr std::uint32_t kDirectoryEntrySize = 12;
// This and the two sizes below are per entry and leave out the count in front of the list.
inline constexpr std::uint32_t kThreadSize = 48;
inline constexpr std::uint32_t kModuleSize = 108;
inline constexpr std::uint32_t kMemoryDescriptorSize = 16;

// Where a piece of data lies in the dump: its length and its offset from the start of the file.
// Both zero means there is no such data.
struct location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

// An append-only buffer for one record. The appends return the object itself, so a record can be
// written as one chain in field order.
class bytes {
 public:
  bytes& u8(std::uint8_t value);
  bytes& u16(std::uint16_t value);
  bytes& u32(std::uint32_t value);
  bytes& u64(std::uint64_t value);
  // The size comes before the RVA, as in the format's location descriptor.
  bytes& at(location where) { return u32(where.size).u32(where.rva); }
  bytes& raw(const void* data, std::size_t size);
  bytes& zeros(std::size_t count);
  const std::string& data() const { return data_; }
  std::size_t size() const { return data_.size(); }

 private:
  // A string used as a byte buffer: zeros are ordinary content, so take its length from size(),
  // never from a terminator.
  std::string data_;
};

// MINIDUMP_STRING: byte length (without the terminator), UTF-16LE units, a zero unit.
bytes minidump_string(std::wstring_view text);

struct header_fields {
  std::uint32_t stream_count = 0;
  std::uint32_t directory_rva = 0;
  std::uint32_t time_stamp = 0;
  // The MINIDUMP_TYPE bits the dump was asked for.
  std::uint64_t flags = 0;
};
bytes header(const header_fields& fields);

struct directory_entry {
  std::uint32_t type = 0;
  location where;
};
bytes directory(const std::vector<directory_entry>& entries);

// stack_start is an address in the dumped process, while the two locations are places in the file.
struct thread_entry {
  std::uint32_t id = 0;
  std::uint32_t priority_class = 0;
  std::uint64_t stack_start = 0;
  location stack;
  location context;
};
bytes thread_list(const std::vector<thread_entry>& threads);

// `base` is an address in the dumped process; name_rva must point to a minidump_string already in
// the file.
struct module_entry {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::uint32_t name_rva = 0;
};
bytes module_list(const std::vector<module_entry>& modules);

struct memory_entry {
  std::uint64_t start = 0;
  location data;
};
bytes memory_list(const std::vector<memory_entry>& ranges);
// MINIDUMP_MEMORY64_LIST: the data of all ranges lie one after the other from base_rva.
bytes memory64_list(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t base_rva);

struct exception_fields {
  std::uint32_t thread_id = 0;
  std::uint32_t code = 0;
  std::uint32_t flags = 0;
  std::uint64_t nested_record = 0;
  std::uint64_t address = 0;
  // How many of the slots below carry a value; at most 15.
  std::uint32_t parameter_count = 0;
  std::uint64_t parameters[15] = {};
  // The faulting thread's context, shared with its entry in the thread list; empty if that thread
  // was not dumped.
  location context;
};
bytes exception_stream(const exception_fields& fields);

// The defaults are what a reader sees for facts that could not be found, such as the processor
// words on a machine other than x86-64.
struct system_fields {
  std::uint16_t architecture = 0;
  std::uint16_t level = 0;
  std::uint16_t revision = 0;
  std::uint8_t processors = 0;
  std::uint8_t product_type = 0;
  std::uint32_t major = 0, minor = 0, build = 0, platform_id = 0;
  // A minidump_string, here holding the kernel's description.
  std::uint32_t service_pack_rva = 0;
  std::uint16_t suite_mask = 0;
  std::uint32_t vendor[3] = {};
  std::uint32_t version_information = 0, feature_information = 0, extended_features = 0;
};
bytes system_info(const system_fields& fields);

struct misc_fields {
  std::uint32_t process_id = 0;
  std::uint32_t create_time = 0;  // seconds since 1970
  std::uint32_t user_seconds = 0;
  std::uint32_t kernel_seconds = 0;
};
bytes misc_info(const misc_fields& fields);

// The protections are PAGE_ values; `allocation_protect` is the one the region started with,
// `protect` the present one.
struct memory_info_entry {
  std::uint64_t base = 0;
  std::uint64_t allocation_base = 0;
  std::uint32_t allocation_protect = 0;
  std::uint64_t size = 0;
  std::uint32_t state = 0;
  std::uint32_t protect = 0;
  std::uint32_t type = 0;
};
bytes memory_info_list(const std::vector<memory_info_entry>& entries);

// create_time is a FILETIME, a point in time; the other two are durations in 100 ns units.
struct thread_info_entry {
  std::uint32_t id = 0;
  std::uint64_t create_time = 0;
  std::uint64_t kernel_time = 0;
  std::uint64_t user_time = 0;
};
bytes thread_info_list(const std::vector<thread_info_entry>& entries);

// Both names are minidump_strings written beforehand; several entries may share one type name.
struct handle_entry {
  std::uint64_t handle = 0;
  std::uint32_t type_name_rva = 0;
  std::uint32_t object_name_rva = 0;
};
bytes handle_data(const std::vector<handle_entry>& entries);

}  // namespace qel::platform::dump
