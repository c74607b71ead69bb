// The ini accessor's names: a key keeps no line break, in a write as in a delete.
#include "settings/storage/ini/ini_accessor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/values/value_conversions.h"

namespace qel::settings_accessor {
namespace {

using settings_lite::Value;

// Binary mode matters: a text-mode read may turn \r\n into \n on some platforms and hide a stray
// carriage return from the searches below.
std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(IniAccessor, KeysLoseTheirLineBreaksInWritesAndDeletes) {
  std::filesystem::create_directories(test::sandbox_path("breaks"));
  const std::string path = test::sandbox_path("breaks/settings.ini");
  IniAccessor accessor(root::to_wide(path), 3);
  // The name holds a \r\n pair, a lone \r and a trailing \n; with each dropped it is "key", the
  // name the read below asks for.
  accessor.Write(L"s", L"k\r\ne\ry\n", Value(std::wstring(L"v")));
  EXPECT_EQ(accessor.Read(L"s", L"key"), Value(std::wstring(L"v")));
  const std::string written = FileText(path);
  EXPECT_NE(written.find("key=v"), std::string::npos) << written;
  EXPECT_EQ(written.find("k\r"), std::string::npos) << written;
  // The breaks sit elsewhere than in the write, yet this too reduces to "key", so the delete must
  // reach the same entry.
  accessor.DeleteKey(L"s", L"\nke\r\ny");
  EXPECT_EQ(accessor.Read(L"s", L"key"), std::nullopt);
  EXPECT_EQ(FileText(path).find("key="), std::string::npos);
}

}  // namespace
}  // namespace qel::settings_accessor
