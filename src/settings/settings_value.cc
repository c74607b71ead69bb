/*
 * The parameter type fixes the kind: make_uint64_value(1) holds kind 5, where Value(1) would hold
 * kind 2.
 */
#include "settings/settings_value.h"

namespace qel::settings_lite {

Value make_uint64_value(std::uint64_t value) { return Value(value); }

Value make_string_list_value(StringList value) { return Value(std::move(value)); }

}  // namespace qel::settings_lite
