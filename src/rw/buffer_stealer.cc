/*
 * Keeps a collected body within its limit by checking announced and written counts before the
 * vector is touched.
 */
#include "rw/buffer_stealer.h"

#include "net/winhttp_exception.h"
#include "platform/winhttp.h"

namespace qel::rw {

void BufferStealer::Reserve(std::uint64_t count) {
  if (count > limit_) ThrowTooLarge();
  if (count > bytes_.capacity()) bytes_.reserve(static_cast<std::size_t>(count));
}

void BufferStealer::Write(const std::uint8_t* bytes, std::uint64_t count) {
  // The subtraction cannot wrap, as the size stays within the limit; adding `count` to the size
  // could.
  if (count > limit_ - bytes_.size()) ThrowTooLarge();
  bytes_.insert(bytes_.end(), bytes, bytes + count);
}

void BufferStealer::ThrowTooLarge() const {
  throw net::WinHttpException(L"The service's answer is larger than " + std::to_wstring(limit_) + L" bytes.",
                              platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
}

}  // namespace qel::rw
