/*
 * Stores the message, code and origin address of the error kinds, raises the structured-exception
 * notifications and turns exceptions into log text. The raise functions pack their values as
 * pointer-sized arguments for one shared helper, and describe follows nested exceptions
 * recursively.
 */
#include "root/exceptions.h"

#include <cstring>

#include "platform/errhandlingapi.h"

namespace qel::exceptions {
namespace p = qel::platform;

namespace detail {

base::base(std::int32_t code, std::string message, origin_tag origin)
    : message_(std::make_shared<const std::string>(std::move(message))), origin_(origin.address), code_(code) {}

// Delegating first leaves message_ null, so a null pointer skips the std::string construction,
// which would be undefined for it, and what() falls back to its fixed text.
base::base(std::int32_t code, const char* message, origin_tag origin) : base(code, origin) {
  if (message) message_ = std::make_shared<const std::string>(message);
}

base::base(std::int32_t code, const wchar_t* message, origin_tag origin) : base(code, origin) {
  if (message) message_ = std::make_shared<const std::string>(root::to_narrow(std::wstring_view(message)));
}

base::~base() = default;

const char* base::what() const noexcept { return message_ ? message_->c_str() : "Unknown exception"; }

}  // namespace detail

error::~error() = default;
fatal::~fatal() = default;
special_handlig_exception_base::~special_handlig_exception_base() = default;

namespace {

// Raises the notification under a frame whose filter resumes execution right after it.
void raise_continuable(std::uint32_t code, std::initializer_list<p::ULONG_PTR> arguments) {
  // Flags 0 make the exception continuable, which the filter's answer relies on. The argument
  // array belongs to the caller's full expression and so outlives the raise.
  p::seh_try([&] { p::RaiseException(code, 0, static_cast<p::DWORD>(arguments.size()), arguments.begin()); },
             [](p::EXCEPTION_POINTERS*) { return p::EXCEPTION_CONTINUE_EXECUTION; });
}

// Excludes the terminator; a null cause yields length 0 and address 0.
p::ULONG_PTR length_of(const char* cause) { return cause ? std::strlen(cause) : 0; }
p::ULONG_PTR address_of(const void* pointer) { return reinterpret_cast<p::ULONG_PTR>(pointer); }

void append_description(std::string& text, const std::exception& e) {
  const char* what = e.what();
  if (what != nullptr && *what != '\0') text += std::string("Exception: ") + what;
  if (const auto* b = dynamic_cast<const detail::base*>(&e); b && b->code() != -1) {
    // The unsigned form keeps the decimal in step with the hexadecimal: -1073741819 is written as
    // 0xc0000005 (3221225477).
    const auto code = static_cast<std::uint32_t>(b->code());
    text += text.empty() ? "Code: " : "\nCode: ";
    text += fmt::format("{:#010x} ({})", code, code);
  }
  // rethrow_nested calls std::terminate when nothing was captured, hence the test of nested_ptr.
  // Rethrowing lets the catch below recover the inner exception as an object.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      if (!text.empty()) text += "\n";
      append_description(text, inner);
    }
  }
}

}  // namespace

void raise_diagnostic(const char* cause) {
  raise_continuable(diagnostic_exception_code, {length_of(cause), address_of(cause)});
}

void raise_diagnostic(const char* cause, std::uintptr_t value) {
  raise_continuable(diagnostic_exception_code, {length_of(cause), address_of(cause), value});
}

void raise_diagnostic(const char* cause, const void* value) {
  raise_continuable(diagnostic_exception_code, {length_of(cause), address_of(cause), address_of(value)});
}

void raise_diagnostic(const char* cause, std::uint32_t value) {
  raise_continuable(diagnostic_exception_code, {length_of(cause), address_of(cause), p::ULONG_PTR{value}});
}

void raise_exception_dump(const p::EXCEPTION_POINTERS* exception_pointers) {
  raise_continuable(exception_dump_code, {address_of(exception_pointers)});
}

// The text stays empty for an exception with an empty what(), no code and nothing nested.
std::string describe(const std::exception& e) {
  std::string text;
  append_description(text, e);
  return text;
}

}  // namespace qel::exceptions
