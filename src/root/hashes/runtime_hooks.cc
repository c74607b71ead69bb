/*
 * Keeps one shared set of hooks; installing replaces what earlier references see.
 */
#include "root/hashes/runtime_hooks.h"

namespace qel::root {
namespace {
runtime_hooks g_hooks{};
}  // namespace

const runtime_hooks& legacy_hooks() { return g_hooks; }
void install_legacy_hooks(const runtime_hooks& hooks) { g_hooks = hooks; }

}  // namespace qel::root
