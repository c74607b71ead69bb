// Full paths: a dotted path with an optional bracketed prefix of items, "[key;key=value]a.b".
// Only the RPC bridge gives the items a meaning; here they are built and split.
#pragma once

#include <string>

namespace qel::event_routing {

// Splits `full_path` into the text between its leading '[' and the first ']' and what follows.
// Without a leading '[' the prefix is empty and the path is the whole text. qel::exceptions::error
// when the ']' is missing.
void ParseFullPath(const std::string& full_path, std::string& prefix, std::string& path);

// The full path with the item "key=value" (or "key" for an empty value) added at the end of its
// prefix; nothing is deduplicated.
std::string AddFullPathParameter(const std::string& full_path, const std::string& key, const std::string& value);

}  // namespace qel::event_routing
