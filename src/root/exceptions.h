// The error types of the whole system. `error` is recoverable; `fatal` marks a broken invariant
// and is treated as a crash by the crash guard. Both carry a UTF-8 message, a signed 32-bit code
// (-1: none) and the code address of the call that constructed them.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errhandlingapi.h"
#include "root/format.h"

namespace qel::platform {
struct EXCEPTION_POINTERS;
}

namespace qel::exceptions {
namespace detail {

// The address a constructor returns to (QEL_RETURN_ADDRESS()), the last argument of the
// protected constructors that derived kinds call; a type of its own, so that no argument list of
// the public constructors (a size_t format argument, say) can select them.
struct origin_tag {
  std::uintptr_t address;
};

class base : public std::exception {
 public:
  ~base() override;
  // The message, or "Unknown exception" when there is none.
  const char* what() const noexcept override;
  std::int32_t code() const noexcept { return code_; }
  std::uintptr_t origin() const noexcept { return origin_; }

 protected:
  base(std::int32_t code, origin_tag origin) : origin_(origin.address), code_(code) {}
  base(std::int32_t code, std::string message, origin_tag origin);
  // A null message is an absent one; wide text is converted to UTF-8.
  base(std::int32_t code, const char* message, origin_tag origin);
  base(std::int32_t code, const wchar_t* message, origin_tag origin);

 private:
  std::shared_ptr<const std::string> message_;  // immutable, so copies may share it
  std::uintptr_t origin_;
  std::int32_t code_;
};

#define QEL_RETURN_ADDRESS() \
  ::qel::exceptions::detail::origin_tag { reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) }

}  // namespace detail

// Both kinds offer the same constructors; each records the address its caller returns to, so
// they must not be inlined into that caller. A null message pointer leaves the message absent.
#define QEL_DECLARE_EXCEPTION_KIND(kind, parent)                                                  \
  class kind : public parent {                                                                    \
   public:                                                                                        \
    [[gnu::noinline]] explicit kind(std::int32_t code) : parent(code, QEL_RETURN_ADDRESS()) {}    \
    [[gnu::noinline]] explicit kind(const char* message)                                          \
        : parent(-1, message, QEL_RETURN_ADDRESS()) {}                                            \
    [[gnu::noinline]] kind(std::int32_t code, const char* message)                                \
        : parent(code, message, QEL_RETURN_ADDRESS()) {}                                          \
    [[gnu::noinline]] explicit kind(const wchar_t* message)                                       \
        : parent(-1, message, QEL_RETURN_ADDRESS()) {}                                            \
    [[gnu::noinline]] kind(std::int32_t code, const wchar_t* message)                             \
        : parent(code, message, QEL_RETURN_ADDRESS()) {}                                          \
    [[gnu::noinline]] explicit kind(const std::string& message)                                   \
        : parent(-1, message, QEL_RETURN_ADDRESS()) {}                                            \
    template <typename A0, typename... As>                                                        \
    [[gnu::noinline]] kind(std::int32_t code, std::string_view format, const A0& a0,              \
                           const As&... as)                                                       \
        : parent(code, ::qel::root::format(format, a0, as...), QEL_RETURN_ADDRESS()) {}           \
    template <typename A0, typename... As>                                                        \
    [[gnu::noinline]] kind(std::string_view format, const A0& a0, const As&... as)                \
        : parent(-1, ::qel::root::format(format, a0, as...), QEL_RETURN_ADDRESS()) {}             \
    template <typename A0, typename... As>                                                        \
    [[gnu::noinline]] kind(std::int32_t code, std::wstring_view format, const A0& a0,             \
                           const As&... as)                                                       \
        : parent(code, ::qel::root::format(format, a0, as...), QEL_RETURN_ADDRESS()) {}           \
    template <typename A0, typename... As>                                                        \
    [[gnu::noinline]] kind(std::wstring_view format, const A0& a0, const As&... as)               \
        : parent(-1, ::qel::root::format(format, a0, as...), QEL_RETURN_ADDRESS()) {}             \
    kind(const kind&) = default;                                                                  \
    kind& operator=(const kind&) = default;                                                       \
    ~kind() override;                                                                             \
                                                                                                  \
   protected:                                                                                     \
    kind(std::int32_t code, ::qel::exceptions::detail::origin_tag origin) : parent(code, origin) {} \
    kind(std::int32_t code, std::string message, ::qel::exceptions::detail::origin_tag origin)    \
        : parent(code, std::move(message), origin) {}                                             \
    kind(std::int32_t code, const char* message, ::qel::exceptions::detail::origin_tag origin)    \
        : parent(code, message, origin) {}                                                        \
    kind(std::int32_t code, const wchar_t* message, ::qel::exceptions::detail::origin_tag origin) \
        : parent(code, message, origin) {}                                                        \
  }

QEL_DECLARE_EXCEPTION_KIND(error, detail::base);
QEL_DECLARE_EXCEPTION_KIND(fatal, detail::base);

// Throws `error` whose code is the calling thread's last Windows error, read before anything
// else runs, with the message (and its "{}" arguments) as error's own constructors take them.
// Always inlined, so that the exception records the address of the throwing function.
[[noreturn, gnu::always_inline]] inline void throw_last_error() {
  throw error(static_cast<std::int32_t>(platform::GetLastError()));
}
template <typename Message, typename... As>
[[noreturn, gnu::always_inline]] inline void throw_last_error(const Message& message, const As&... args) {
  const auto code = static_cast<std::int32_t>(platform::GetLastError());
  throw error(code, message, args...);
}

// Marker base outside std::exception: handlers of std::exception let these pass (the task
// library's cancellation is the one such kind).
class special_handlig_exception_base {
 public:
  virtual ~special_handlig_exception_base();
};

// Named by the module accessors' handlers; never thrown in this system.
class delay_load_failed : public std::exception {};

// Structured-exception notifications: an installed crash guard writes a diagnostic dump; in
// every case the call returns normally.
inline constexpr std::uint32_t diagnostic_exception_code = 0x60AA0004;
inline constexpr std::uint32_t exception_dump_code = 0x60AA0006;

// 0x60AA0004 with (length of cause in bytes, cause) and, in the longer forms, the caller's
// value widened to pointer size. `cause` may be null.
void raise_diagnostic(const char* cause);
void raise_diagnostic(const char* cause, std::uintptr_t value);
void raise_diagnostic(const char* cause, const void* value);
void raise_diagnostic(const char* cause, std::uint32_t value);
// 0x60AA0006 with the address of the exception a structured-exception filter is handling.
void raise_exception_dump(const qel::platform::EXCEPTION_POINTERS* exception_pointers);

// The logger's text form of an exception: "Exception: <what>", "Code: 0x%08x (%u)" and the
// nested exceptions on further lines.
std::string describe(const std::exception& e);

}  // namespace qel::exceptions

// Declares a component's exception kind deriving from error (or another kind).
#define QEL_EXCEPTION_KIND(kind, parent) QEL_DECLARE_EXCEPTION_KIND(kind, parent)
