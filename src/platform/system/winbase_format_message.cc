/*
 * Turns an error number into its English text, ended by CR LF, and hands it out either in the
 * caller's buffer or in a block from LocalAlloc. The WinHTTP table is asked first when the caller
 * names that module, then the fixed system table, and the first text found wins. A failure returns
 * 0 with the reason in the last error.
 */
#include "platform/winbase.h"

#include <cwchar>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/heapapi.h"
#include "platform/libloaderapi.h"
#include "platform/net/messages.h"

namespace qel::platform {
namespace {

// Null means the number has no text here; the caller then reports ERROR_MR_MID_NOT_FOUND.
const wchar_t* system_message(DWORD code) {
  switch (code) {
    case 0: return L"The operation completed successfully.";
    case 1: return L"Incorrect function.";
    case 2: return L"The system cannot find the file specified.";
    case 3: return L"The system cannot find the path specified.";
    case 5: return L"Access is denied.";
    case 6: return L"The handle is invalid.";
    case 8: return L"Not enough memory resources are available to process this command.";
    case 32: return L"The process cannot access the file because it is being used by another process.";
    case 50: return L"The request is not supported.";
    case 87: return L"The parameter is incorrect.";
    case 112: return L"There is not enough space on the disk.";
    case 122: return L"The data area passed to a system call is too small.";
    case 183: return L"Cannot create a file when that file already exists.";
    case 995: return L"The I/O operation has been aborted because of either a thread exit or an application request.";
    case 1223: return L"The operation was canceled by the user.";
    case 1460: return L"This operation returned because the timeout period expired.";
    default: return nullptr;
  }
}

DWORD fail(DWORD code) {
  SetLastError(code);
  return 0;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD /*language_id*/, LPWSTR buffer,
                     DWORD size, void* /*arguments*/) {
  constexpr DWORD known = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                          FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | 0xFF;  // low byte: line width
  if ((flags & ~known) != 0 || buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const wchar_t* text = nullptr;
  // Without the null test on source, a null source would match a null handle from
  // GetModuleHandleW.
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source != nullptr && source == GetModuleHandleW(L"winhttp"))
    text = net::winhttp_message(message_id);
  if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) text = system_message(message_id);
  if (text == nullptr) return fail(ERROR_MR_MID_NOT_FOUND);
  const std::wstring message = std::wstring(text) + L"\r\n";
  const DWORD characters = static_cast<DWORD>(message.size());
  // In this mode buffer is really the address of a pointer that receives the block, and size is
  // not looked at. The caller owns the block and frees it with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto* memory = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (message.size() + 1) * sizeof(wchar_t)));
    if (memory == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::wmemcpy(memory, message.c_str(), message.size() + 1);
    *reinterpret_cast<LPWSTR*>(buffer) = memory;
    return characters;
  }
  // The size counts characters and must leave room for the NUL. Message 5 has 17 characters, 19
  // with CR LF, so it needs a size of at least 20 and returns 19.
  if (size < characters + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(buffer, message.c_str(), message.size() + 1);
  return characters;
}

}  // namespace qel::platform
