#include <algorithm>

#include "root/nocase.h"
#include "root/systools.h"

namespace qel::systools {
namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Cuts the text into tokens: blanks outside quotes separate, a lone '"' toggles quoting and is
// dropped, '""' is one literal '"'. A token starts with its first character, so none is empty.
std::vector<std::wstring> tokenize(const wchar_t* text) {
  std::vector<std::wstring> tokens;
  std::wstring current;
  bool in_token = false, quoted = false;
  auto append = [&](wchar_t c) {
    current.push_back(c);
    in_token = true;
  };
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    if (*c == L'"') {
      if (c[1] == L'"') {
        append(L'"');
        ++c;
      } else {
        quoted = !quoted;
      }
    } else if (is_blank(*c) && !quoted) {
      if (in_token) tokens.push_back(std::move(current));
      current.clear();
      in_token = false;
    } else {
      append(*c);
    }
  }
  if (in_token) tokens.push_back(std::move(current));
  return tokens;
}

// Name and value of a switch body (the text after "/" or "--"): split at the earlier of the
// first '=' and the first ':'.
std::pair<std::wstring, std::wstring> split_switch(std::wstring_view body) {
  const auto separator = std::min(body.find(L'='), body.find(L':'));
  if (separator == std::wstring_view::npos) return {std::wstring(body), {}};
  return {std::wstring(body.substr(0, separator)), std::wstring(body.substr(separator + 1))};
}

}  // namespace

void CommandLine::parse(const wchar_t* command_line) {
  program_.reset();
  switches_.clear();
  positional_.clear();
  std::vector<std::wstring> tokens = tokenize(command_line ? command_line : L"");
  if (tokens.empty()) return;
  if (!tokens.front().empty()) program_ = tokens.front();
  for (auto token = tokens.begin() + 1; token != tokens.end(); ++token) {
    const std::wstring_view text = *token;
    if (text.starts_with(L"/")) {
      auto [name, value] = split_switch(text.substr(1));
      store_switch(std::move(name), std::move(value));
    } else if (text.starts_with(L"--")) {
      auto [name, value] = split_switch(text.substr(2));
      store_switch(std::move(name), std::move(value));
    } else {
      positional_.push_back(*token);
    }
  }
}

void CommandLine::store_switch(std::wstring name, std::wstring value) {
  auto existing = std::find_if(switches_.begin(), switches_.end(),
                               [&](const auto& entry) { return nocase::compare(entry.first, name) == 0; });
  if (existing != switches_.end()) {
    existing->second = std::move(value);  // keeps its place and first spelling
    return;
  }
  switches_.emplace_back(std::move(name), std::move(value));
}

bool CommandLine::has_switch(std::wstring_view name) const { return switch_value(name).has_value(); }

std::optional<std::wstring> CommandLine::switch_value(std::wstring_view name) const {
  for (const auto& [key, value] : switches_)
    if (nocase::compare(key, name) == 0) return value;
  return std::nullopt;
}

}  // namespace qel::systools
