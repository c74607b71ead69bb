// The crash guard's error: a qel::exceptions::error that also keeps its code in a member of its
// own, which the catchers read to choose their message.
#pragma once

#include <cstdint>

#include "root/exceptions.h"

namespace qel::crashguard {

class CrashGuardException : public exceptions::error {
 public:
  CrashGuardException(const wchar_t* message, std::uint32_t code);
  ~CrashGuardException() override;
  const char* what() const noexcept override;

  std::uint32_t Code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

}  // namespace qel::crashguard
