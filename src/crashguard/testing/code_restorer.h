// Keeps the first bytes of a function of the layer's kernel32 and writes them back when it
// goes: an attach or an install in a test overwrites them for the rest of the process
// otherwise, and the tests of this executable also run in one process.
#pragma once

#include <cstdint>

#include "crashguard/code_patch.h"
#include "platform/libloaderapi.h"
#include "platform/memoryapi.h"

namespace qel::crashguard::testing {

class CodeRestorer {
 public:
  explicit CodeRestorer(const char* function) { Save(function); }
  CodeRestorer(const CodeRestorer&) = delete;
  CodeRestorer& operator=(const CodeRestorer&) = delete;
  ~CodeRestorer() {
    if (code_ != nullptr) detail::PatchCode(code_, kBytes, saved_, kBytes, platform::PAGE_EXECUTE_READWRITE, nullptr);
  }

 private:
  static constexpr std::size_t kBytes = 8;

  // Code pages have no shadow memory of the thread sanitizer: read outside its checks.
  __attribute__((no_sanitize("thread"))) void Save(const char* function) {
    auto* code = reinterpret_cast<std::uint8_t*>(
        platform::GetProcAddress(platform::GetModuleHandleW(L"kernel32.dll"), function));
    if (code == nullptr) return;
    if (code[0] == 0xEB) code += 2 + static_cast<std::int8_t>(code[1]);  // a short jump: its target
    for (std::size_t i = 0; i < kBytes; ++i) saved_[i] = static_cast<const volatile std::uint8_t*>(code)[i];
    code_ = code;
  }

  std::uint8_t* code_ = nullptr;
  std::uint8_t saved_[kBytes] = {};
};

}  // namespace qel::crashguard::testing
