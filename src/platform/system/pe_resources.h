// Private to the platform layer: the PE resource walker behind the version-resource and string
// resource calls, over a file (PE, or ELF with an embedded image) or bytes in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/windef.h"

namespace qel::platform::detail {

// Reads `size` bytes at `offset` of an image; false when they are not all there.
using image_reader = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

inline constexpr std::uint32_t kRtString = 6;
inline constexpr std::uint32_t kRtVersion = 16;

// A resource's location within the image: the resource of `type` named `name` (the first name
// when `name` is empty), its first language. 0 on success, else 1812 (no resource section),
// 1813 (no such type), 1814 (no such name).
DWORD find_resource(const image_reader& image, std::uint32_t type, std::optional<std::uint32_t> name,
                    std::uint64_t& offset, std::uint32_t& size);
// The RT_VERSION resource (its first name).
DWORD find_version_resource(const image_reader& image, std::uint64_t& offset, std::uint32_t& size);

// Reads a window [base, base + limit) of an open file, reads of up to 4 KiB through the last two
// 4 KiB blocks of the file it read.
image_reader file_reader(int fd, std::uint64_t base, std::uint64_t limit);
image_reader memory_reader(std::span<const std::uint8_t> bytes);
// A resource of the file at `path`: a PE file, or an ELF file carrying its image in the
// section "qel_version_image". The bytes, or the error (the open's, or 1812 to 1814).
DWORD read_file_resource(const std::string& native_path, std::uint32_t type, std::optional<std::uint32_t> name,
                         std::vector<std::uint8_t>& resource);

// An ELF file's section by name: 0 and its file offset and size, else 1812.
DWORD find_elf_section(const image_reader& file, const char* name, std::uint64_t& offset, std::uint64_t& size);

inline constexpr const char* kVersionImageSection = "qel_version_image";

}  // namespace qel::platform::detail
