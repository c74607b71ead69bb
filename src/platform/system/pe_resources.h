// Private to the platform layer: the PE resource walker behind the version-resource calls,
// over a file (PE, or ELF with an embedded image) or bytes in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/windef.h"

namespace qel::platform::detail {

// Reads `size` bytes at `offset` of an image; false when they are not all there.
using image_reader = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

// The RT_VERSION resource's location within the image: 0 on success, else 1812/1813/1814.
DWORD find_version_resource(const image_reader& image, std::uint64_t& offset, std::uint32_t& size);

// An ELF file's section by name: 0 and its file offset and size, else 1812.
DWORD find_elf_section(const image_reader& file, const char* name, std::uint64_t& offset, std::uint64_t& size);

inline constexpr const char* kVersionImageSection = "qel_version_image";

}  // namespace qel::platform::detail
