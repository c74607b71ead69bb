// The command line: the option table, its parsing into Globals, and the usage text.
#include <boost/program_options.hpp>
#include <boost/program_options/detail/utf8_codecvt_facet.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <locale>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/globals.h"
#include "app/store_folders.h"
#include "app/wildcards.h"
#include "log/log_client.h"
#include "root/paths.h"

namespace qel::bugreport {
namespace {

namespace po = boost::program_options;

#define QEL_SITE QEL_LOG_SITE("bug_report", "60E7489C")

// Wide option values come from the narrow command line through the global locale's
// conversion; while parsing it is UTF-8, whatever locale the process runs in.
class utf8_global_locale {
 public:
  utf8_global_locale()
      : previous_(std::locale::global(std::locale(std::locale::classic(), new po::detail::utf8_codecvt_facet))) {}
  ~utf8_global_locale() { std::locale::global(previous_); }
  utf8_global_locale(const utf8_global_locale&) = delete;
  utf8_global_locale& operator=(const utf8_global_locale&) = delete;

 private:
  std::locale previous_;
};

po::options_description option_table() {
  po::options_description table("Command-line usage", 80, 40);
  table.add_options()
      ("send", po::wvalue<std::wstring>(),
       "type of data to send: dumps|logs|report|perftrace|submits. Multiple can be specified using | as separator. "
       "If left unspecified, 'dumps' is used.")
      ("product", po::value<std::int32_t>(), "product identifier")
      ("path", po::wvalue<std::vector<std::wstring>>()->multitoken()->composing(), "path to data to send")
      ("logpath", po::wvalue<std::wstring>(),
       "path where to save logs and submit status files. If not specified, uses --path as default.")
      ("programpath", po::wvalue<std::wstring>(), "path to directory containing binary files of reported application")
      ("configpath", po::wvalue<std::wstring>(),
       "path to directory with config file specifying report channels and product")
      ("filter", po::wvalue<std::wstring>(),
       "send only files matching this wildcard filter (e.g.: \"unp*.mdmp;*.dmp\"). Usable for --send "
       "dumps|logs|report")
      ("hash", "include hashes of program files")
      ("no-recurse", "do not include subdirectories")
      ("contentfilter", po::value<std::string>(),
       "send only files containing this text (basic full-text search, no wildcards). Non-matches will be ignored "
       "also in future runs. Usable for --send dumps|logs|report.")
      ("keep", "do not delete any reported files")
      ("version", po::value<std::string>(), "override to reported version")
      ("guid", po::wvalue<std::wstring>(),
       "unique identifier of this user. If you don't specify this, it is retrieved from qel::kalvik.")
      ("fraction", po::value<double>(),
       "client-side divisor of reporting fraction. E.g. --fraction 10 means upload every 10th dump. Server-side "
       "fraction is applied regardless.")
      ("silent", "does not log progress into console")
      ("force", "force submit by overriding local fractions and ignoring already-sent flags")
      ("help", "this, obviously");
  return table;
}

struct package_name {
  const wchar_t* text;
  PackageType type;
};
constexpr package_name kPackageNames[] = {{L"dumps", PackageType::Dumps},
                                          {L"logs", PackageType::Logs},
                                          {L"report", PackageType::Report},
                                          {L"perftrace", PackageType::PerfTrace},
                                          {L"submits", PackageType::Submits}};

// The tokens of --send, split at '|'. A trailing '|' ends the list without an empty token; an
// empty token before it (a leading '|', "||") is kept and refused by the caller.
std::vector<std::wstring> split_send(const std::wstring& text) {
  std::vector<std::wstring> tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find(L'|', start);
    tokens.push_back(text.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
    if (bar == std::wstring::npos) break;
    start = bar + 1;
    if (start == text.size()) break;  // a trailing '|' adds nothing
  }
  return tokens;
}

std::vector<PackageType> parse_send(const std::wstring& text) {
  std::vector<PackageType> types;
  for (const std::wstring& token : split_send(text)) {
    const package_name* found = nullptr;
    for (const package_name& name : kPackageNames)
      if (token == name.text) found = &name;
    if (found == nullptr) {
      log::ErrorStream(QEL_SITE) << "Invalid parameter specified with --send";
      break;
    }
    types.push_back(found->type);
    log::NoticeStream(QEL_SITE) << " - valid package type found in [send]: " << static_cast<std::uint32_t>(found->type);
  }
  return types;
}

// The reporting divisor from --fraction: at most 0 gives 0, a value below 1 its reciprocal,
// then cut toward zero. Values beyond the 32-bit range saturate.
std::int32_t fraction_from_option(double value) {
  if (std::isnan(value)) throw po::error("the argument for option '--fraction' is not a number");
  if (value <= 0) return 0;
  if (value < 1) value = 1 / value;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

template <typename T>
const T* option(const po::variables_map& options, const char* name) {
  const auto found = options.find(name);
  return found == options.end() ? nullptr : &found->second.as<T>();
}

bool has(const po::variables_map& options, const char* name) { return options.count(name) != 0; }

void note_setting(const char* name) { log::NoticeStream(QEL_SITE) << " - setting [" << name << "]"; }

template <typename T>
void note_setting(const char* name, const T& value) {
  log::NoticeStream(QEL_SITE) << " - setting [" << name << "] to " << value;
}

// The field of Globals that `member` points to.
template <auto member>
using field_of = std::remove_reference_t<decltype(std::declval<Globals&>().*member)>;

// An option whose value is kept as given.
template <auto member>
void set_value(const char* name, const po::variable_value& value, Globals& globals) {
  globals.*member = value.as<field_of<member>>();
  note_setting(name, globals.*member);
}

// A folder, kept without its trailing separator.
template <auto member>
void set_folder(const char* name, const po::variable_value& value, Globals& globals) {
  globals.*member = files::remove_trailing_separator(value.as<std::wstring>());
  note_setting(name, globals.*member);
}

// A switch; `noted_with_value` says whether the log line carries its value.
template <auto member, bool noted_with_value>
void set_switch(const char* name, const po::variable_value&, Globals& globals) {
  globals.*member = true;
  if constexpr (noted_with_value)
    note_setting(name, globals.*member);
  else
    note_setting(name);
}

// Mended: each spelling of one folder ("L", "L/.", "x/../L") listed its dumps under names of
// its own, so one dump was a new payload, and was sent again, for each. A folder has one
// spelling now, by text alone, which also drops the trailing separator.
void add_paths(const char* name, const po::variable_value& value, Globals& globals) {
  for (const std::wstring& path : value.as<std::vector<std::wstring>>()) {
    globals.path.push_back(files::normalize_lexically(path));
    note_setting(name, globals.path.back());
  }
}

// Kept as given; the store folder follows it.
void set_configpath(const char* name, const po::variable_value& value, Globals& globals) {
  globals.configpath = value.as<std::wstring>();
  note_setting(name, files::remove_trailing_separator(globals.configpath));
  SetDefStoreFolder(globals.configpath);
}

// The filter limits what leaves the machine: an item it cannot apply is refused now rather than
// discovered when the collection is filtered.
void set_filter(const char* name, const po::variable_value& value, Globals& globals) {
  const auto& filter = value.as<std::wstring>();
  ParseWildcards(filter);
  globals.filter = filter;
  note_setting(name, globals.filter);
}

void set_fraction(const char* name, const po::variable_value& value, Globals& globals) {
  globals.fraction = fraction_from_option(value.as<double>());
  note_setting(name, globals.fraction);
}

// One option given on the command line and what it does to the globals.
struct option_step {
  const char* name;
  void (*apply)(const char* name, const po::variable_value& value, Globals& globals);
};

// The steps after --send, in the order the options are applied.
constexpr option_step kOptionSteps[] = {
    {"product", set_value<&Globals::product>},
    {"path", add_paths},
    {"logpath", set_folder<&Globals::logpath>},
    {"programpath", set_folder<&Globals::programpath>},
    {"configpath", set_configpath},
    {"filter", set_filter},
    {"contentfilter", set_value<&Globals::contentfilter>},
    {"hash", set_switch<&Globals::hash, false>},
    {"version", set_value<&Globals::version>},
    {"guid", set_value<&Globals::guid>},
    {"fraction", set_fraction},
    {"no-recurse", set_switch<&Globals::noRecurse, true>},
    {"force", set_switch<&Globals::force, true>},
    {"silent", set_switch<&Globals::silent, false>},
    {"keep", set_switch<&Globals::keep, false>},
};

void apply_options(const po::variables_map& options, Globals& globals) {
  for (const option_step& step : kOptionSteps) {
    const auto given = options.find(step.name);
    if (given != options.end()) step.apply(step.name, given->second, globals);
  }
}

bool parse(int argc, const char* const argv[]) {
  const po::options_description table = option_table();
  po::variables_map options;
  {
    utf8_global_locale utf8;
    po::store(po::parse_command_line(argc, argv, table), options);
  }
  po::notify(options);

  if (has(options, "help")) {
    std::cout << table << std::endl;
    return false;
  }
  Globals& globals = Globals::Instance();
  if (const auto* send = option<std::wstring>(options, "send")) {
    globals.send = parse_send(*send);
    if (globals.send.empty()) {
      log::ErrorStream(QEL_SITE) << "--send does not contain a valid package type";
      return false;
    }
  } else {
    globals.send = {PackageType::Dumps};
  }
  apply_options(options, globals);
  return true;
}

// The option library's message of an error about an option, with its placeholders filled in
// one pass. Mended: its own what() substitutes until no placeholder is left, so a value or an
// option name that holds a placeholder ("--product %value%", "--%canonical_option%") made it
// loop forever; here text that came in through a substitution is never read again.
class option_error_text : public po::error_with_option_name {
 public:
  static std::string of(const po::error_with_option_name& e) {
    std::map<std::string, std::string> values = e.*(&option_error_text::m_substitutions);
    values["canonical_option"] = (e.*(&option_error_text::get_canonical_option_name))();
    values["prefix"] = (e.*(&option_error_text::get_canonical_option_prefix))();
    // A part of the template that names an empty value is replaced by its fallback wording.
    std::string text = e.m_error_template;
    for (const auto& [name, fallback] : e.*(&option_error_text::m_substitution_defaults)) {
      const auto given = values.find(name);
      if (given == values.end() || given->second.empty()) text = replace_each(text, fallback.first, fallback.second);
    }
    return fill_placeholders(text, values);
  }

 private:
  // Every occurrence of `from` in the template, left to right; the inserted text is not searched.
  static std::string replace_each(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size())
      out.append(text, start, at - start).append(to);
    return out.append(text, start);
  }

  static std::string fill_placeholders(const std::string& text, const std::map<std::string, std::string>& values) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t open = text.find('%', start);
      const std::size_t close = open == std::string::npos ? open : text.find('%', open + 1);
      if (close == std::string::npos) break;
      const auto value = values.find(text.substr(open + 1, close - open - 1));
      if (value == values.end()) {  // a lone '%': kept, and the next one may open a placeholder
        out.append(text, start, close - start);
        start = close;
        continue;
      }
      out.append(text, start, open - start).append(value->second);
      start = close + 1;
    }
    return out.append(text, start);
  }
};

}  // namespace

bool ParseCommandLine(int argc, const char* const argv[]) {
  try {
    return parse(argc, argv);
  } catch (const po::error_with_option_name& e) {
    log::ErrorStream(QEL_SITE) << "Error: Argument parsing failed with " << option_error_text::of(e);
    return false;
  } catch (const std::exception& e) {
    log::ErrorStream(QEL_SITE) << "Error: Argument parsing failed with " << e.what();
    return false;
  }
}

}  // namespace qel::bugreport
