#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/systools.h"

namespace qel::systools {
namespace {

namespace p = qel::platform;

std::int32_t last_error() { return static_cast<std::int32_t>(p::GetLastError()); }

p::HANDLE open_thread_token() {
  p::HANDLE token = nullptr;
  if (p::OpenThreadToken(p::GetCurrentThread(), p::TOKEN_ADJUST_PRIVILEGES | p::TOKEN_QUERY, p::TRUE, &token))
    return token;
  return nullptr;
}

}  // namespace

ThreadToken::ThreadToken() {
  p::HANDLE token = open_thread_token();
  if (token == nullptr) {
    if (p::GetLastError() != p::ERROR_NO_TOKEN)
      exceptions::throw_last_error("Unable to obtain the thread access token!");
    if (!p::ImpersonateSelf(p::SecurityImpersonation))
      exceptions::throw_last_error("Unable to assign the process impersonation token to the thread!");
    impersonating_ = true;
    token = open_thread_token();
    if (token == nullptr) {
      const std::int32_t code = last_error();
      p::RevertToSelf();  // the destructor will not run for a half-built object
      throw exceptions::error(code, "Unable to obtain the thread access token!");
    }
  }
  token_ = scoped_handle(token);
}

ThreadToken::~ThreadToken() {
  token_ = scoped_handle();
  if (!impersonating_) return;
  try {
    if (!p::RevertToSelf())
      exceptions::throw_last_error("Unable to remove the impersonation token from the thread!");
  } catch (const exceptions::error&) {
  }
}

void PrivilegeScope::set(const std::wstring& privilege, bool enable) {
  p::LUID luid{};
  if (!p::LookupPrivilegeValueW(nullptr, privilege.c_str(), &luid))
    exceptions::throw_last_error("Unable to lookup privilege '{}'!", privilege);
  p::TOKEN_PRIVILEGES wanted{1, {{luid, enable ? p::SE_PRIVILEGE_ENABLED : 0}}};
  p::TOKEN_PRIVILEGES previous{0, {{p::LUID{}, 0}}};
  p::DWORD returned = 0;
  if (!p::AdjustTokenPrivileges(token_.handle(), p::FALSE, &wanted, sizeof(previous), &previous, &returned))
    exceptions::throw_last_error("Unable to adjust token privilege '{}'!", privilege);
  // A true result with 1300 means the token does not hold the privilege: nothing changed, so
  // there is nothing to record or restore (taking it as success recorded a false state).
  if (p::GetLastError() == p::ERROR_NOT_ALL_ASSIGNED)
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_NOT_ALL_ASSIGNED),
                            "Unable to adjust token privilege '{}'!", privilege);
  // When nothing changed the system reports no previous state: recorded as not enabled.
  previous_.try_emplace(privilege, previous.Privileges[0].Attributes == p::SE_PRIVILEGE_ENABLED);
}

PrivilegeScope::~PrivilegeScope() {
  for (const auto& [privilege, was_enabled] : previous_) {
    try {
      set(privilege, was_enabled);
    } catch (...) {
      // A privilege that cannot be restored must not keep the others from being restored.
    }
  }
  previous_.clear();
}

}  // namespace qel::systools
