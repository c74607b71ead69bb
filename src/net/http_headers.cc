/*
 * Stores headers under names compared without regard to case, and converts between that store and
 * "name: value" lines.
 */
#include "net/http_headers.h"

#include "root/nocase.h"

namespace qel::net {

bool HttpHeaders::NameLess::operator()(const std::string& a, const std::string& b) const {
  return root::compare_no_case(a, b) < 0;
}

void HttpHeaders::Add(const std::string& name, const std::string& value) {
  auto [it, inserted] = entries_.emplace(name, value);
  // A repeated name keeps its first spelling and joins the values: "Accept" with "a", then
  // "ACCEPT" with "b", gives "Accept: a,b".
  if (!inserted) it->second.append(",").append(value);
}

std::vector<std::string> HttpHeaders::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(entries_.size());
  for (const auto& [name, value] : entries_) lines.push_back(name + ": " + value);
  return lines;
}

std::pair<std::string, std::string> HttpHeaders::ParseLine(std::string_view line) {
  // Only the first colon separates, so "Host: a:80" gives "Host" and "a:80". A line without a
  // colon becomes a name with an empty value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {std::string(line), std::string()};
  const auto value = line.find_first_not_of(' ', colon + 1);
  return {std::string(line.substr(0, colon)),
          value == std::string_view::npos ? std::string() : std::string(line.substr(value))};
}

const std::string* HttpHeaders::Find(const std::string& name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace qel::net
