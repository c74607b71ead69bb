// A header set: names compared without regard to case, each kept as first spelled.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::net {

class HttpHeaders {
 public:
  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using Map = std::map<std::string, std::string, NameLess>;

  // A new name is inserted; a present one gets "," and the value appended (no space).
  void Add(const std::string& name, const std::string& value);
  // One line per entry in map order: "name: value", without a line end.
  std::vector<std::string> Lines() const;
  // A response header line: the name is the text before the first ':' (untrimmed), the value
  // what follows the spaces after it; a line without ':' is all name with an empty value.
  static std::pair<std::string, std::string> ParseLine(std::string_view line);

  void Clear() { entries_.clear(); }
  const Map& Entries() const { return entries_; }
  // The value of a header, or null.
  const std::string* Find(const std::string& name) const;

 private:
  Map entries_;
};

}  // namespace qel::net
