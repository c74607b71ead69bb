// Helpers of the registry store tests: regtool as the other program, a value set in this
// process, the code of a thrown error, waiting for a state that has no event of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/testing/winreg_test_support.h"
#include "platform/winreg.h"
#include "root/exceptions.h"

namespace qel::settings::testing {

// Runs regtool in a child process (the test's registry store); its output. A status other than
// the expected one fails the test.
inline std::string RegTool(const std::string& arguments, int expected_status = 0) {
  int status = -1;
  std::string out = platform::testing::regtool(arguments, &status);
  EXPECT_EQ(status, expected_status) << "regtool " << arguments;
  return out;
}

// Writes one value below HKEY_LOCAL_MACHINE in this process, creating the key.
inline void SetMachineValue(const std::wstring& path, const wchar_t* name, platform::DWORD type,
                            const std::string& bytes) {
  platform::HKEY key = platform::testing::create_key(platform::HKEY_LOCAL_MACHINE, path.c_str());
  EXPECT_EQ(platform::testing::set_bytes(key, name, type, bytes), 0);
  platform::RegCloseKey(key);
}

// The code of the qel::exceptions::error the operation throws; a test failure when none.
inline std::int32_t ThrownCode(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const exceptions::error& error) {
    return error.code();
  }
  ADD_FAILURE() << "nothing thrown";
  return 0;
}

// Waits, within a generous limit, until the condition holds: for states that no event tells of.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qel::settings::testing
