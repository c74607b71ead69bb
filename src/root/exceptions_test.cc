/*
 * Checks how error and fatal are built, copied, nested and turned into text, and how the raise
 * functions reach a vectored handler. Most tests walk a table whose rows hold factories, so that
 * the code under test runs inside the loop, where SCOPED_TRACE names the row that failed. Nested
 * exceptions are built by nested_chain and handed as a pointer to describe_ptr, which rethrows
 * them for describe. The notification tests share two globals with the recording handler: it
 * appends to g_seen and returns g_handler_answer, so a test has to set or clear these before it
 * raises.
 */
#include "root/exceptions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/errhandlingapi.h"
#include "root/environment.h"

namespace qel::exceptions {
namespace {

// One row of the constructor table. BOTH expands to two lambdas separated by a comma and so fills
// make_error and make_fatal together; the lambdas capture nothing, so a row's arguments have to be
// constants or expressions built on the spot.
struct constructor_case {
  const char* name;
  std::function<error()> make_error;
  std::function<fatal()> make_fatal;
  std::int32_t code;
  std::string what;
};

// Both kinds offer the same constructors: each row builds one of each from the same arguments.
#define BOTH(...) [] { return error(__VA_ARGS__); }, [] { return fatal(__VA_ARGS__); }

const std::vector<constructor_case>& constructor_cases() {
  static const std::vector<constructor_case> cases = {
      {"code alone", BOTH(87), 87, "Unknown exception"},
      {"narrow message", BOTH("Access failed"), -1, "Access failed"},
      {"code and narrow message", BOTH(5, "Access failed"), 5, "Access failed"},
      {"null narrow message", BOTH(static_cast<const char*>(nullptr)), -1, "Unknown exception"},
      {"empty narrow message", BOTH(3, ""), 3, ""},
      {"wide message", BOTH(L"Zugriff verweigert: \u00fc\U0001F600"), -1, "Zugriff verweigert: \u00fc\U0001F600"},
      {"code and wide message", BOTH(2, L"Datei fehlt"), 2, "Datei fehlt"},
      {"code and null wide message", BOTH(2, static_cast<const wchar_t*>(nullptr)), 2, "Unknown exception"},
      {"std::string message", BOTH(std::string("from a string")), -1, "from a string"},
      {"NTSTATUS code", BOTH(static_cast<std::int32_t>(0xC0000005), "Singleton already destroyed"),
       static_cast<std::int32_t>(0xC0000005), "Singleton already destroyed"},
      {"format with numbers", BOTH("{} of {} ({})", 3u, std::int64_t{-4}, std::uint64_t{1} << 40), -1,
       "3 of -4 (1099511627776)"},
      {"format with code",
       BOTH(1630, "Unable to convert image machine ({}) to platform enumeration!", std::uint16_t{0x1234}), 1630,
       "Unable to convert image machine (4660) to platform enumeration!"},
      {"format with narrow strings", BOTH("'{}' '{}' '{}'", std::string("a"), "b", std::string_view("c")), -1,
       "'a' 'b' 'c'"},
      {"format with wide strings", BOTH("'{}' and '{}'", std::wstring(L"Gr\u00fc\u00dfe"), L"\u65e5\u672c"), -1,
       "'Gr\u00fc\u00dfe' and '\u65e5\u672c'"},
      {"wide width counts UTF-8 units", BOTH("[{:7}]", std::wstring(L"\u00e9\u00e9")), -1, "[\u00e9\u00e9   ]"},
      {"wide precision counts UTF-8 units", BOTH("[{:>6.4}]", L"\u00e9\u00e9\u00e9"), -1, "[  \u00e9\u00e9]"},
      {"platform argument", BOTH(-1, "Unable to translate platform name ({})!", environment::platform::arm64), -1,
       "Unable to translate platform name (5)!"},
      {"braces", BOTH("{{{}}}", 1), -1, "{1}"},
      {"wide format string", BOTH(L"Failed to open log file '{}'", L"C:\\Logs\\B\u00fcg.log"), -1,
       "Failed to open log file 'C:\\Logs\\B\u00fcg.log'"},
      {"wide format with code and numbers", BOTH(183, L"{} {:>4}", std::wstring_view(L"x"), 42), 183, "x   42"},
  };
  return cases;
}

TEST(Exceptions, ConstructorsGiveCodeAndMessage) {
  for (const auto& c : constructor_cases()) {
    SCOPED_TRACE(c.name);
    const error e = c.make_error();
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(std::string(e.what()), c.what);
    // The exact address depends on the build, so it is enough here that one was recorded;
    // OriginIsTheConstructingCallSite checks where it points.
    EXPECT_NE(e.origin(), 0u);
    const fatal f = c.make_fatal();
    EXPECT_EQ(f.code(), c.code);
    EXPECT_EQ(std::string(f.what()), c.what);
    EXPECT_NE(f.origin(), 0u);
  }
}

// The two returns read the same but are separate call sites, and `site` picks one. With noinline
// the function keeps a body of its own, which the address range check in the next test relies on.
[[gnu::noinline]] std::uintptr_t origin_of_site(int site) {
  if (site == 0) return error(1).origin();
  return error(1).origin();
}

TEST(Exceptions, OriginIsTheConstructingCallSite) {
  // Building twice at one site has to give one address, and building at the other site a different
  // one.
  EXPECT_EQ(origin_of_site(0), origin_of_site(0));
  EXPECT_NE(origin_of_site(0), origin_of_site(1));
  // The address returned to lies inside the function that built the exception.
  const auto function = reinterpret_cast<std::uintptr_t>(&origin_of_site);
  EXPECT_GT(origin_of_site(1), function);
  // 4096 is a loose upper bound for the size of the small function, not a measured length.
  EXPECT_LT(origin_of_site(1), function + 4096);
}

TEST(Exceptions, CopyKeepsOriginCodeAndMessageAfterSourceIsGone) {
  // The source lives on the heap so that reset() can destroy it before the copy is read. A copy
  // that still pointed into the source's message would then be reading freed memory.
  auto source = std::make_unique<error>(42, "copied {}", std::wstring(L"text"));
  // Saved now, because `source` is null after the reset.
  const std::uintptr_t origin = source->origin();
  const error copy(*source);
  source.reset();
  EXPECT_EQ(copy.origin(), origin);
  EXPECT_EQ(copy.code(), 42);
  EXPECT_STREQ(copy.what(), "copied text");
}

// A bad format string has to surface as fmt::format_error from the constructor itself, instead of
// yielding an exception object with a damaged message. The rows cover wide, narrow, platform and
// integer arguments.
TEST(Exceptions, FormattingErrorsLeaveTheConstructor) {
  struct bad_format {
    const char* name;
    std::function<void()> construct;
    const char* message;  // nullptr: fmt's own text
  };
  const std::vector<bad_format> cases = {
      {"wide argument without closing brace", [] { error("{:5", std::wstring(L"x")); },
       "Missing '}' in format string."},
      {"narrow argument without closing brace", [] { error(1, "{:>3", "x"); }, "Missing '}' in format string."},
      {"platform without closing brace", [] { fatal("{:5", environment::platform::x86); },
       "Missing '}' in format string."},
      {"numeric flag on text", [] { error("{:+}", L"x"); }, nullptr},
      {"unknown type on text", [] { error("{:d}", L"x"); }, nullptr},
      {"missing argument", [] { error("{} {}", 1); }, nullptr},
      {"unknown integer type", [] { error("{:q}", 1); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.construct();
      // Reached when construct() returned normally. An exception of another type is not caught
      // below and leaves the test body.
      ADD_FAILURE() << "no exception";
    } catch (const fmt::format_error& e) {
      // Rows with a null message check the type of the exception alone, so they do not depend on
      // the wording used by fmt.
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

// An exception of the given layers, outermost first, each wrapping the ones after it.
std::exception_ptr nested_chain(const std::vector<std::pair<std::int32_t, std::string>>& layers, std::size_t i = 0) {
  // The last layer is thrown plainly. For the others, the inner chain is rethrown first, so that
  // it is the exception being handled when std::throw_with_nested captures it. With layers a, b, c
  // the call for i = 2 throws c, i = 1 wraps it in b and i = 0 wraps that in a. `layers` must not
  // be empty, since the recursion ends at i + 1 == layers.size().
  try {
    if (i + 1 == layers.size()) throw error(layers[i].first, layers[i].second.c_str());
    try {
      std::rethrow_exception(nested_chain(layers, i + 1));
    } catch (...) {
      std::throw_with_nested(error(layers[i].first, layers[i].second.c_str()));
    }
  } catch (...) {
    return std::current_exception();
  }
  // Control does not get here: both ways through the try block throw, and the handler returns.
  return nullptr;
}

// An exception_ptr gives no direct access to its object, so it is rethrown and described inside
// the handler, while the reference is valid. The pointer must not be null.
std::string describe_ptr(const std::exception_ptr& pointer) {
  try {
    std::rethrow_exception(pointer);
  } catch (const std::exception& e) {
    return describe(e);
  }
}

TEST(Exceptions, TextFormFollowsCodesAndNesting) {
  struct describe_case {
    const char* name;
    std::vector<std::pair<std::int32_t, std::string>> layers;
    std::string text;
  };
  // The code line is left out for -1 and the message line for an empty message; with both, a layer
  // adds nothing, as in the last row. Codes print as eight hex digits and as unsigned decimal, so
  // the negative std::int32_t for 0xC0000005 reads 3221225477.
  const std::vector<describe_case> cases = {
      {"message and code", {{5, "Access failed"}}, "Exception: Access failed\nCode: 0x00000005 (5)"},
      {"no code", {{-1, "plain"}}, "Exception: plain"},
      {"NTSTATUS code in lower case",
       {{static_cast<std::int32_t>(0xC0000005), "gone"}},
       "Exception: gone\nCode: 0xc0000005 (3221225477)"},
      {"empty message", {{87, ""}}, "Code: 0x00000057 (87)"},
      {"two levels",
       {{-1, "outer"}, {5, "Access failed"}},
       "Exception: outer\nException: Access failed\nCode: 0x00000005 (5)"},
      {"three levels",
       {{1, "a"}, {2, "b"}, {-1, "c"}},
       "Exception: a\nCode: 0x00000001 (1)\nException: b\nCode: 0x00000002 (2)\nException: c"},
      {"empty outer message without code", {{-1, ""}, {-1, "inner"}}, "Exception: inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_ptr(nested_chain(c.layers)), c.text);
  }
}

TEST(Exceptions, TextFormOfOtherExceptions) {
  EXPECT_EQ(describe(error(87)), "Exception: Unknown exception\nCode: 0x00000057 (87)");
  EXPECT_EQ(describe(fatal(static_cast<std::int32_t>(0xC0000005), "Singleton already destroyed")),
            "Exception: Singleton already destroyed\nCode: 0xc0000005 (3221225477)");
  // A standard exception has no code, so its text is the message line alone.
  EXPECT_EQ(describe(std::runtime_error("runtime")), "Exception: runtime");
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      // The nested exception need not be an error: describe follows the nesting into a
      // std::runtime_error too.
      std::throw_with_nested(error(2, "outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "Exception: outer\nCode: 0x00000002 (2)\nException: inner");
  }
}

TEST(Exceptions, NestedNonStandardExceptionLeavesTheTextForm) {
  try {
    try {
      throw 42;
    } catch (...) {
      std::throw_with_nested(error("outer"));
    }
  } catch (const std::exception& e) {
    // The nested int is no std::exception, so it passes out of describe instead of being turned
    // into text.
    EXPECT_THROW(describe(e), int);
  }
}

// A component's own kind, declared the way components declare theirs.
QEL_EXCEPTION_KIND(component_error, error);
// The macro leaves the destructor declared but not defined, so the component supplies the
// definition once.
component_error::~component_error() = default;

TEST(Exceptions, ComponentKindsAreErrors) {
  try {
    throw component_error(1609, "Handle state {} of {}", std::size_t{3}, L"key");
  } catch (const error& e) {
    EXPECT_EQ(e.code(), 1609);
    EXPECT_STREQ(e.what(), "Handle state 3 of key");
    EXPECT_NE(e.origin(), 0u);
    EXPECT_NE(dynamic_cast<const component_error*>(&e), nullptr);
  }
}

// Has no std::exception among its bases, so the inner handler of the next test does not match and
// the throw travels on to the outer one.
struct canceled : special_handlig_exception_base {};

TEST(Exceptions, SpecialHandlingKindsPassStandardHandlers) {
  bool passed = false;
  try {
    try {
      throw canceled();
    } catch (const std::exception&) {
      ADD_FAILURE() << "caught as std::exception";
    }
  } catch (const special_handlig_exception_base&) {
    passed = true;
  }
  EXPECT_TRUE(passed);
}

// What the vectored handler saw of each notification.
struct seen_exception {
  platform::DWORD code;
  platform::DWORD flags;
  // Copied out of the record, so that a test can compare the values after the handler has
  // returned.
  std::vector<platform::ULONG_PTR> arguments;
};
// Global because the handler's signature has no parameter through which a test could pass its own
// state.
std::vector<seen_exception> g_seen;
platform::LONG g_handler_answer = platform::EXCEPTION_CONTINUE_SEARCH;

platform::LONG record_exception(platform::EXCEPTION_POINTERS* pointers) {
  const auto& r = *pointers->ExceptionRecord;
  // The first NumberParameters elements of ExceptionInformation are in use; the rest of the array
  // is not read.
  g_seen.push_back(
      {r.ExceptionCode, r.ExceptionFlags,
       std::vector<platform::ULONG_PTR>(r.ExceptionInformation, r.ExceptionInformation + r.NumberParameters)});
  return g_handler_answer;
}

TEST(Exceptions, NotificationsReachTheVectoredHandlerAndReturn) {
  // Static, so that the lambdas below can name both objects without capturing them. The handler
  // must receive the address of `cause` itself, which is compared as a number.
  static const char cause[] = "Task ended state mismatch";
  static platform::EXCEPTION_POINTERS pointers{};
  const auto text = reinterpret_cast<platform::ULONG_PTR>(cause);
  struct notification_case {
    const char* name;
    std::function<void()> raise;
    seen_exception expected;
  };
  // 25 is the number of characters in `cause` without its terminator; a null cause gives 0 for
  // both length and address. The value 0xFFFFFFFF must arrive unchanged, not sign-extended to 64
  // bits.
  const std::vector<notification_case> cases = {
      {"cause", [] { raise_diagnostic(cause); }, {0x60AA0004, 0, {25, text}}},
      {"null cause", [] { raise_diagnostic(nullptr); }, {0x60AA0004, 0, {0, 0}}},
      {"cause and pointer-sized value",
       [] { raise_diagnostic(cause, std::uintptr_t{0x1122334455667788}); },
       {0x60AA0004, 0, {25, text, 0x1122334455667788}}},
      {"cause and pointer",
       [] { raise_diagnostic(cause, static_cast<const void*>(&pointers)); },
       {0x60AA0004, 0, {25, text, reinterpret_cast<platform::ULONG_PTR>(&pointers)}}},
      {"cause and 32-bit value widened with zeros",
       [] { raise_diagnostic(cause, std::uint32_t{0xFFFFFFFF}); },
       {0x60AA0004, 0, {25, text, 0xFFFFFFFF}}},
      {"exception dump",
       [] { raise_exception_dump(&pointers); },
       {0x60AA0006, 0, {reinterpret_cast<platform::ULONG_PTR>(&pointers)}}},
  };
  void* handler = platform::AddVectoredExceptionHandler(1, &record_exception);
  // A handler may pass a notification on or claim it; neither answer may alter what is recorded or
  // keep the raise from returning.
  for (platform::LONG answer : {platform::EXCEPTION_CONTINUE_SEARCH, platform::EXCEPTION_CONTINUE_EXECUTION}) {
    g_handler_answer = answer;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (answer == platform::EXCEPTION_CONTINUE_SEARCH ? " (search)" : " (continue)"));
      g_seen.clear();
      c.raise();  // returning at all is the point: nothing ends the process
      // ASSERT rather than EXPECT, because g_seen[0] is read next.
      ASSERT_EQ(g_seen.size(), 1u);
      EXPECT_EQ(g_seen[0].code, c.expected.code);
      EXPECT_EQ(g_seen[0].flags, c.expected.flags);
      EXPECT_EQ(g_seen[0].arguments, c.expected.arguments);
    }
  }
  // A result of 1 means the handler was found and removed. The next test needs it gone.
  EXPECT_EQ(platform::RemoveVectoredExceptionHandler(handler), 1u);
}

TEST(Exceptions, NotificationsWithoutHandlerDoNothing) {
  // Drops what the previous test recorded, so that an entry seen below can come from these calls
  // alone.
  g_seen.clear();
  raise_diagnostic("no crash guard");
  raise_diagnostic(nullptr, std::uint32_t{7});
  raise_exception_dump(nullptr);
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace
}  // namespace qel::exceptions
