/*
 * Turns fields gathered elsewhere into the exact bytes of minidump records. Each function fills a
 * `bytes` buffer through chained appends in the order the format lays the fields down, with
 * explicit zeros for padding and for values that are not supplied. Nothing here touches a file:
 * sizes and RVAs are taken as given, so the data they point to must already have a place. Adding,
 * dropping or reordering an append shifts all that follows, and the record sizes stated in stream
 * headers and constants must change with it.
 */
#include "platform/dump/minidump_streams.h"

#include "platform/unicode.h"

namespace qel::platform::dump {

bytes& bytes::u8(std::uint8_t value) {
  data_.push_back(static_cast<char>(value));
  return *this;
}

// The low half goes first at each width, which makes the result little-endian on any host:
// u32(0x504D444D) appends 4D 44 4D 50.
bytes& bytes::u16(std::uint16_t value) { return u8(value & 0xFF).u8(value >> 8); }
bytes& bytes::u32(std::uint32_t value) { return u16(value & 0xFFFF).u16(value >> 16); }
bytes& bytes::u64(std::uint64_t value) { return u32(value & 0xFFFFFFFF).u32(value >> 32); }

bytes& bytes::raw(const void* data, std::size_t size) {
  data_.append(static_cast<const char*>(data), size);
  return *this;
}

bytes& bytes::zeros(std::size_t count) {
  data_.append(count, '\0');
  return *this;
}

bytes minidump_string(std::wstring_view text) {
  // Converted first because the length counts UTF-16 bytes, not characters. L"File" gives a length
  // of 8 and a record of 4 + 8 + 2 = 14 bytes.
  const std::string units = unicode::wide_to_utf16le(text);
  bytes out;
  out.u32(static_cast<std::uint32_t>(units.size())).raw(units.data(), units.size()).u16(0);
  return out;
}

// The fields add up to 32 bytes and must match kHeaderSize, the space the writer reserves.
bytes header(const header_fields& fields) {
  bytes out;
  out.u32(kSignature).u32(kVersion).u32(fields.stream_count).u32(fields.directory_rva);
  out.u32(0).u32(fields.time_stamp).u64(fields.flags);  // no check sum
  return out;
}

// 12 bytes per entry, as kDirectoryEntrySize says; there is no count, since the header holds it.
bytes directory(const std::vector<directory_entry>& entries) {
  bytes out;
  for (const auto& e : entries) out.u32(e.type).at(e.where);
  return out;
}

bytes thread_list(const std::vector<thread_entry>& threads) {
  bytes out;
  // The entries follow the 4-byte count without padding, so their 64-bit fields are not 8-byte
  // aligned. Each entry takes 48 bytes.
  out.u32(static_cast<std::uint32_t>(threads.size()));
  for (const auto& t : threads) {
    out.u32(t.id).u32(0).u32(t.priority_class).u32(0).u64(0);  // suspend count, priority, TEB
    out.u64(t.stack_start).at(t.stack).at(t.context);
  }
  return out;
}

bytes module_list(const std::vector<module_entry>& modules) {
  bytes out;
  out.u32(static_cast<std::uint32_t>(modules.size()));
  // Each entry takes 24 + 52 + 16 + 16 = 108 bytes, the zeroed parts included.
  for (const auto& m : modules) {
    out.u64(m.base).u32(m.size).u32(0).u32(0).u32(m.name_rva);  // no check sum, no time stamp
    out.zeros(13 * 4);                                          // no version information
    out.at({}).at({}).u64(0).u64(0);                            // no CodeView or misc record
  }
  return out;
}

bytes memory_list(const std::vector<memory_entry>& ranges) {
  bytes out;
  out.u32(static_cast<std::uint32_t>(ranges.size()));
  for (const auto& r : ranges) out.u64(r.start).at(r.data);
  return out;
}

// The ranges carry no offsets of their own; a reader adds up the sizes before them. With base_rva
// 5064 and sizes 4096 and 8192, the second range's data start at 9160, so list and data must keep
// the same order.
bytes memory64_list(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t base_rva) {
  bytes out;
  out.u64(ranges.size()).u64(base_rva);
  for (const auto& [start, size] : ranges) out.u64(start).u64(size);
  return out;
}

bytes exception_stream(const exception_fields& fields) {
  bytes out;
  out.u32(fields.thread_id).u32(0);
  out.u32(fields.code).u32(fields.flags).u64(fields.nested_record).u64(fields.address);
  out.u32(fields.parameter_count).u32(0);
  // All 15 slots are written whatever the count is, because the record has a fixed size of 168
  // bytes and the context location comes after them.
  for (std::uint64_t parameter : fields.parameters) out.u64(parameter);
  out.at(fields.context);
  return out;
}

// 56 bytes, ending in the x86 form of the processor information: vendor, version and feature
// words.
bytes system_info(const system_fields& f) {
  bytes out;
  out.u16(f.architecture).u16(f.level).u16(f.revision).u8(f.processors).u8(f.product_type);
  out.u32(f.major).u32(f.minor).u32(f.build).u32(f.platform_id).u32(f.service_pack_rva);
  out.u16(f.suite_mask).u16(0);
  out.u32(f.vendor[0]).u32(f.vendor[1]).u32(f.vendor[2]);
  out.u32(f.version_information).u32(f.feature_information).u32(f.extended_features);
  return out;
}

bytes misc_info(const misc_fields& f) {
  constexpr std::uint32_t kProcessId = 0x1, kProcessTimes = 0x2;
  bytes out;
  // 24 is the size of the whole record, its six 32-bit fields including this one. The flags tell a
  // reader which of the later fields hold values.
  out.u32(24).u32(kProcessId | kProcessTimes).u32(f.process_id);
  out.u32(f.create_time).u32(f.user_seconds).u32(f.kernel_seconds);
  return out;
}

bytes memory_info_list(const std::vector<memory_info_entry>& entries) {
  bytes out;
  // Header size, entry size and a 64-bit count. Readers step by the stated 48, so it must equal
  // what the loop appends per entry.
  out.u32(16).u32(48).u64(entries.size());
  for (const auto& e : entries) {
    out.u64(e.base).u64(e.allocation_base).u32(e.allocation_protect).u32(0).u64(e.size);
    out.u32(e.state).u32(e.protect).u32(e.type).u32(0);
  }
  return out;
}

bytes thread_info_list(const std::vector<thread_info_entry>& entries) {
  bytes out;
  out.u32(12).u32(64).u32(static_cast<std::uint32_t>(entries.size()));  // a header of three 32-bit fields
  for (const auto& e : entries) {
    out.u32(e.id).u32(0).u32(0).u32(0);  // dump flags, dump error, exit status
    // Exit time, start address and affinity are left at zero; with them an entry reaches the 64
    // bytes stated above.
    out.u64(e.create_time).u64(0).u64(e.kernel_time).u64(e.user_time).u64(0).u64(0);
  }
  return out;
}

bytes handle_data(const std::vector<handle_entry>& entries) {
  bytes out;
  out.u32(16).u32(32).u32(static_cast<std::uint32_t>(entries.size())).u32(0);
  // 8 + 4 + 4 + 16 = 32 bytes; the zeros stand for attributes, access and the two counts.
  for (const auto& e : entries) out.u64(e.handle).u32(e.type_name_rva).u32(e.object_name_rva).zeros(16);
  return out;
}

}  // namespace qel::platform::dump
