/*
 * Splits the bracketed prefix off a path by plain text search, and adds an item by splitting,
 * extending the prefix and joining the parts again.
 */
#include "event_routing/full_path.h"

#include "root/exceptions.h"

namespace qel::event_routing {

void ParseFullPath(const std::string& full_path, std::string& prefix, std::string& path) {
  // The outputs are written before the input is last read, so neither may be the same string as
  // full_path.
  prefix.clear();
  path = full_path;
  if (full_path.empty() || full_path.front() != '[') return;
  const std::size_t close = full_path.find(']');
  if (close == std::string::npos) {
    throw exceptions::error("qel::event_routing::ParseFullPath: Invalid full path. Missing ']' character.");
  }
  path = full_path.substr(close + 1);
  prefix = full_path.substr(1, close - 1);
}

std::string AddFullPathParameter(const std::string& full_path, const std::string& key, const std::string& value) {
  const std::string item = value.empty() ? key : key + "=" + value;
  std::string prefix;
  std::string path;
  ParseFullPath(full_path, prefix, path);
  // No ';' goes before a first item: "[]p" and "p" both become "[k=v]p".
  prefix = prefix.empty() ? item : prefix + ";" + item;
  return "[" + prefix + "]" + path;
}

}  // namespace qel::event_routing
