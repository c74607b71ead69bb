/*
 * Turns an error code into its message text, from the given module or else from the system,
 * without trailing blanks and line ends; a code without a text gives an empty string.
 */
#include "root/system_message.h"

#include "platform/heapapi.h"
#include "platform/winbase.h"

namespace qel::root {

std::wstring system_message(std::uint32_t code, const void* module) {
  namespace p = qel::platform;
  const p::DWORD source = module != nullptr ? p::FORMAT_MESSAGE_FROM_HMODULE : p::FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function expects the address of a pointer, hence the cast, and
  // LocalFree must release the result. IGNORE_INSERTS leaves marks such as %1 alone, as no
  // arguments are passed.
  const p::DWORD length =
      p::FormatMessageW(p::FORMAT_MESSAGE_ALLOCATE_BUFFER | p::FORMAT_MESSAGE_IGNORE_INSERTS | source, module, code, 0,
                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) p::LocalFree(buffer);
  const auto end = text.find_last_not_of(L" \t\r\n");
  text.erase(end == std::wstring::npos ? 0 : end + 1);
  return text;
}

}  // namespace qel::root
