/*
 * Tests reading, setting and expanding environment variables against tables of cases. They cover
 * the sizes returned for short buffers, the last error that separates an empty value from a
 * missing one, and '%' signs that open no known name.
 */
#include "platform/processenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errhandlingapi.h"

namespace qel::platform {
namespace {

// Sets up the variables for one test and removes them when the scope ends, so that no other test
// sees them. QEL_T_MISSING is removed up front in case the environment already had it.
struct variables {
  variables() {
    SetEnvironmentVariableW(L"QEL_T_HOME", L"/home/\u00fc");
    SetEnvironmentVariableW(L"QEL_T_EMPTY", L"");
    SetEnvironmentVariableW(L"QEL_T_MISSING", nullptr);
  }
  ~variables() {
    SetEnvironmentVariableW(L"QEL_T_HOME", nullptr);
    SetEnvironmentVariableW(L"QEL_T_EMPTY", nullptr);
  }
};

TEST(ProcessEnv, GetEnvironmentVariableSizes) {
  variables scope;
  struct get_case {
    const char* name;
    const wchar_t* variable;
    DWORD size;
    DWORD result;
    DWORD error;  // last error after the call
    std::wstring text;
  };
  const std::vector<get_case> cases = {
      {"fits", L"QEL_T_HOME", 32, 7, 0, L"/home/\u00fc"},
      {"exactly with the terminator", L"QEL_T_HOME", 8, 7, 0, L"/home/\u00fc"},
      {"one too small asks for length plus terminator", L"QEL_T_HOME", 7, 8, 0, L""},
      {"size query", L"QEL_T_HOME", 0, 8, 0, L""},
      {"missing", L"QEL_T_MISSING", 32, 0, ERROR_ENVVAR_NOT_FOUND, L""},
      {"empty value answers 0 and clears the error", L"QEL_T_EMPTY", 32, 0, 0, L""},
      {"empty name", L"", 32, 0, ERROR_INVALID_PARAMETER, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty value must clear the last error, so that case starts from 1234; starting from 0
    // would hide a missing clear.
    SetLastError(c.error == 0 && c.result == 0 ? 1234 : 0);
    std::wstring buffer(32, L'#');
    EXPECT_EQ(GetEnvironmentVariableW(c.variable, c.size ? buffer.data() : nullptr, c.size), c.result);
    EXPECT_EQ(GetLastError(), c.result != 0 ? DWORD{0} : c.error);
    // The text is compared only when it was copied: a result of 8 for size 7 or 0 is a request for
    // space, not a length.
    if (c.result != 0 && c.result < c.size) {
      EXPECT_EQ(std::wstring(buffer.c_str()), c.text);
    }
  }
}

TEST(ProcessEnv, SetAndRemove) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"QEL_T_SET", L"v1"));
  wchar_t buffer[8];
  EXPECT_EQ(GetEnvironmentVariableW(L"QEL_T_SET", buffer, 8), 2u);
  ASSERT_TRUE(SetEnvironmentVariableW(L"QEL_T_SET", nullptr));
  // The removed variable answers 0 with an error, unlike one set to an empty value.
  EXPECT_EQ(GetEnvironmentVariableW(L"QEL_T_SET", buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  // A name with '=' could not be told from its value in the environment's NAME=value form.
  EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProcessEnv, ExpandEnvironmentStrings) {
  variables scope;
  struct expand_case {
    const char* name;
    std::wstring source;
    std::wstring expanded;
  };
  // In the fourth case the first look-up fails, "%QEL_T_MISSING" is kept, and the second '%' then
  // opens QEL_T_HOME.
  const std::vector<expand_case> cases = {
      {"one name", L"%QEL_T_HOME%/logs", L"/home/\u00fc/logs"},
      {"two names", L"%QEL_T_HOME%%QEL_T_HOME%", L"/home/\u00fc/home/\u00fc"},
      {"unknown name kept", L"a%QEL_T_MISSING%b", L"a%QEL_T_MISSING%b"},
      {"closing '%' of an unknown name may open the next", L"%QEL_T_MISSING%QEL_T_HOME%",
       L"%QEL_T_MISSING/home/\u00fc"},
      {"empty value", L"[%QEL_T_EMPTY%]", L"[]"},
      {"lone '%'", L"100% sure", L"100% sure"},
      {"double '%'", L"%%", L"%%"},
      {"no names", L"plain", L"plain"},
      {"empty", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null destination only asks for the size, which counts the terminator: 6 for "plain".
    const DWORD needed = ExpandEnvironmentStringsW(c.source.c_str(), nullptr, 0);
    EXPECT_EQ(needed, c.expanded.size() + 1);
    std::wstring buffer(needed, L'#');
    EXPECT_EQ(ExpandEnvironmentStringsW(c.source.c_str(), buffer.data(), needed), needed);
    EXPECT_EQ(std::wstring(buffer.c_str()), c.expanded);
    // An empty expansion needs 1, and one less would leave no buffer to test with.
    if (needed > 1) {
      std::wstring small(needed - 1, L'#');
      EXPECT_EQ(ExpandEnvironmentStringsW(c.source.c_str(), small.data(), needed - 1), needed);
      EXPECT_EQ(small, std::wstring(needed - 1, L'#'));  // nothing written when it does not fit
    }
  }
}

}  // namespace
}  // namespace qel::platform
