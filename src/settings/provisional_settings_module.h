// PROVISIONAL: the settings module of this process until the settings module proper (with its
// stores, requests and notifications) lands; then this file and its .cc go, and with them the
// delegate slot below, which the test scope of settings/testing/settings_double.h uses meanwhile.
//
// The provisional module (the one qel::settings::detail::AcquireSettingsModule creates, behind
// SettingsModuleInterface) answers as a client process answers when no process serves the
// settings: every typed read, enumeration, write and delete fails with an error saying that the
// request was not processed (code -1, so 0xFFFFFFFF), logged on "settings" with the operation's
// text; a read with a default yields the caller's default. It runs in the client mode 10.
#pragma once

#include <memory>

#include "settings/settings_module_base.h"

namespace qel::settings::detail {

// PROVISIONAL. Installs the module to which the accessor's module forwards every operation
// (null: none, the client-only answers) and returns the one installed before.
std::shared_ptr<ISettingsModule> ExchangeSettingsModuleDelegate(std::shared_ptr<ISettingsModule> delegate);

}  // namespace qel::settings::detail
