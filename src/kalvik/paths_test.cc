/*
 * Checks JoinPath with a table of folder, name and expected result, covering both kinds of
 * separator, empty parts and a null name.
 */
#include "kalvik/paths.h"

#include <gtest/gtest.h>

#include "root/text.h"

namespace qel::kalvik {
namespace {

TEST(JoinPath, OneSeparatorAtTheSeam) {
  // At most one separator is dropped: "a\" and "\\b" have three at the seam and keep two.
  const std::tuple<std::wstring, const wchar_t*, std::wstring> cases[] = {
      {L"C:\\data", L"log", L"C:\\data/log"},
      {L"C:\\data\\", L"log", L"C:\\data\\log"},
      {L"/var/lib/", L"/log", L"/var/lib/log"},
      {L"a\\", L"\\\\b", L"a\\\\b"},
      {L"a", L"\\b", L"a\\b"},
      {L"", L"log", L"log"},
      {L"", L"/log", L"/log"},
      {L"folder", L"", L"folder"},
      {L"folder/", L"", L"folder/"},
      {L"folder", nullptr, L"folder"},
      {L"", L"", L""},
  };
  for (const auto& [folder, name, joined] : cases) {
    SCOPED_TRACE(root::to_narrow(folder) + " + " + (name ? root::to_narrow(std::wstring_view(name)) : "(null)"));
    EXPECT_EQ(JoinPath(folder, name), joined);
  }
}

}  // namespace
}  // namespace qel::kalvik
