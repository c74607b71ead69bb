/*
 * Builds the lists of services and drivers from systemd and the kernel's module list, or from a
 * provider file that holds the same texts. load_service_database picks the source; both ways end
 * in parse_units and parse_modules, so live and injected data are read by the same code. Each
 * parser joins two texts: units with their properties by unit name, and modules with modules.dep
 * by normalized module name. A missing second text leaves records with less detail, while a
 * missing first one makes that whole list nullopt.
 */
#include "platform/process/service_database.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/process/procfs.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

// POSIX leaves this declaration to the program; run_program passes it on so that the child sees
// the same environment.
extern char** environ;

namespace qel::platform::detail {
namespace {

using properties = std::map<std::string, std::string, std::less<>>;

// The views point into text, which must outlive them. Blank lines inside the text are kept, as
// unit_properties needs them to separate blocks, but a final newline adds no empty line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Splits on runs of blanks into at most max_words parts, the last of which takes the rest of the
// line with its inner spaces: "a b c d" with a limit of 3 gives "a", "b" and "c d".
std::vector<std::string> words_of(std::string_view line, std::size_t max_words) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (words.size() + 1 < max_words) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return words;
    const auto end = line.find_first_of(" \t", pos);
    // When no blank follows, end is npos and the count becomes huge; substr then cuts it to the
    // end of the line.
    words.emplace_back(line.substr(pos, end - pos));
    if (end == std::string_view::npos) return words;
    pos = end;
  }
  pos = line.find_first_not_of(" \t", pos);
  if (pos != std::string_view::npos) words.emplace_back(line.substr(pos));
  return words;
}

// Unit, load state, active state, sub state, description. Failed and missing units may carry a
// bullet before their name.
std::vector<std::string> unit_columns(std::string_view line) {
  // Five parts leave the description whole, although it contains spaces.
  auto columns = words_of(line, 5);
  if (columns.empty() || (columns[0] != "\u25CF" && columns[0] != "*")) return columns;
  // With a bullet the first split is off by one: "* a.service not-found inactive dead A thing"
  // would have "dead A thing" as its last column. The line is cut after the bullet and split
  // again, which moves "dead" and "A thing" back to their own columns.
  const auto bullet = line.find(columns[0]);
  return words_of(line.substr(bullet + columns[0].size()), 5);
}

// `systemctl show` prints one block of Key=Value lines per unit, blocks separated by a blank line.
std::map<std::string, properties, std::less<>> unit_properties(std::string_view text) {
  std::map<std::string, properties, std::less<>> units;
  properties block;
  auto flush = [&] {
    // A block without an Id cannot be joined to a unit and is dropped; a later block with the same
    // Id replaces the earlier one.
    if (auto id = block.find("Id"); id != block.end()) units[id->second] = block;
    block.clear();
  };
  for (std::string_view line : lines_of(text)) {
    if (line.empty()) {
      flush();
      continue;
    }
    // Only the first '=' separates key and value, as values such as ExecStart contain more of
    // them.
    const auto equals = line.find('=');
    if (equals != std::string_view::npos)
      block[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  // The last block may end with the text instead of a blank line.
  flush();
  return units;
}

// A missing unit and a missing key both read as an empty string, so callers need not tell them
// apart.
std::string property(const properties* unit, std::string_view key) {
  if (unit == nullptr) return {};
  auto it = unit->find(key);
  return it == unit->end() ? std::string() : it->second;
}

// "ExecStart={ path=/usr/sbin/sshd ; argv[]=/usr/sbin/sshd -D ; ignore_errors=no ; ... }"
std::string command_of(const std::string& exec_start) {
  // Reads argv[] rather than path, as only the former carries the arguments. The 7 below is the
  // length of "argv[]=", and the example above gives "/usr/sbin/sshd -D".
  const auto start = exec_start.find("argv[]=");
  if (start == std::string::npos) return {};
  const auto end = exec_start.find(" ;", start);
  return exec_start.substr(start + 7, end == std::string::npos ? std::string::npos : end - start - 7);
}

DWORD current_state_of(std::string_view active) {
  if (active == "active" || active == "reloading") return SERVICE_RUNNING;
  if (active == "activating") return SERVICE_START_PENDING;
  if (active == "deactivating") return SERVICE_STOP_PENDING;
  // Covers "inactive" and "failed" alike; unit_record adds the exit code that sets a failed unit
  // apart.
  return SERVICE_STOPPED;
}

DWORD start_type_of(std::string_view unit_file_state) {
  // The prefix match takes in "enabled-runtime" as well, while "linked" has to match in full.
  if (unit_file_state.starts_with("enabled") || unit_file_state == "linked") return SERVICE_AUTO_START;
  if (unit_file_state.starts_with("masked")) return SERVICE_DISABLED;
  return SERVICE_DEMAND_START;  // disabled units can still be started by hand, as demand-start ones
}

std::wstring wide(std::string_view text) { return unicode::utf8_to_wide(text); }

// Reads columns[2] unchecked, so the caller must pass at least three columns; parse_units passes
// four or more. A null unit means that no properties were found for it.
service_record unit_record(const std::vector<std::string>& columns, const properties* unit) {
  service_record record;
  std::string_view name = columns[0];
  // 8 is the length of ".service"; the suffix goes from the service name but stays in the display
  // name when there is no description.
  if (name.ends_with(".service")) name.remove_suffix(8);
  record.name = wide(name);
  record.display_name = wide(columns.size() > 4 ? columns[4] : columns[0]);
  record.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  record.status.dwCurrentState = current_state_of(columns[2]);
  if (record.status.dwCurrentState == SERVICE_RUNNING)
    record.status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  if (columns[2] == "failed") {
    // This code tells the reader that the real exit status is in dwServiceSpecificExitCode. A
    // missing ExecMainStatus is an empty string, which strtoul turns into 0.
    record.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    record.status.dwServiceSpecificExitCode =
        static_cast<DWORD>(std::strtoul(property(unit, "ExecMainStatus").c_str(), nullptr, 10));
  }
  // Units that are masked or not found have a LoadState other than "loaded"; their start type,
  // path and account keep their defaults.
  record.config_readable = unit != nullptr && property(unit, "LoadState") == "loaded";
  if (record.config_readable) {
    record.start_type = start_type_of(property(unit, "UnitFileState"));
    record.binary_path = wide(command_of(property(unit, "ExecStart")));
    const std::string user = property(unit, "User");
    // A system unit without User= runs as root, which is LocalSystem in Windows terms.
    record.account = user.empty() ? L"LocalSystem" : wide(user);
  }
  // A stopped service keeps process id 0, whatever MainPID says.
  if (record.status.dwCurrentState != SERVICE_STOPPED)
    record.process_id = static_cast<DWORD>(std::strtoul(property(unit, "MainPID").c_str(), nullptr, 10));
  return record;
}

// Module names use '-' and '_' interchangeably; the kernel lists them with '_'.
std::string module_key(std::string name) {
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// Maps normalized module names to file paths. With the folder "/lib/modules/x", the line
// "kernel/net/nf-nat.ko.xz: a.ko" gives the key "nf_nat" and the path
// "/lib/modules/x/kernel/net/nf-nat.ko.xz".
std::map<std::string, std::string> module_files(std::string_view modules_dep, std::string_view folder) {
  std::map<std::string, std::string> files;
  for (std::string_view line : lines_of(modules_dep)) {
    const std::string path(line.substr(0, line.find(':')));
    if (path.empty()) continue;
    // For a path without a slash, rfind returns npos and adding 1 wraps to 0, so the whole path is
    // the name.
    std::string name = path.substr(path.rfind('/') + 1);
    // Cutting at ".ko" also removes a compression suffix such as ".xz".
    name = name.substr(0, name.find(".ko"));
    files[module_key(name)] = path.front() == '/' ? path : std::string(folder) + "/" + path;
  }
  return files;
}

service_record module_record(const std::vector<std::string>& columns, const std::map<std::string, std::string>& files) {
  service_record record;
  record.name = record.display_name = wide(columns[0]);
  record.status.dwServiceType = SERVICE_KERNEL_DRIVER;
  // The columns are name, size, use count, users, state and address; a line too short to have a
  // state counts as loaded.
  const std::string_view state = columns.size() > 4 ? std::string_view(columns[4]) : "Live";
  record.status.dwCurrentState = state == "Live"      ? SERVICE_RUNNING
                                 : state == "Loading" ? SERVICE_START_PENDING
                                                      : SERVICE_STOP_PENDING;
  // A module nothing uses may be unloaded: the closest thing to a driver that accepts "stop".
  if (record.status.dwCurrentState == SERVICE_RUNNING && columns.size() > 2 && columns[2] == "0")
    record.status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  record.config_readable = true;
  record.start_type = SERVICE_DEMAND_START;
  // Both sides of the lookup go through module_key, so '-' and '_' cannot keep them apart. A
  // module not listed in modules.dep gets an empty path.
  if (auto file = files.find(module_key(columns[0])); file != files.end()) record.binary_path = wide(file->second);
  return record;
}

// Runs a program (no shell) and returns its standard output when it exits with 0.
std::optional<std::string> run_program(const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  // O_CLOEXEC keeps both ends out of other children started meanwhile, which could otherwise hold
  // the write end open and delay the end of the output. The child's own copy survives because dup2
  // clears the flag on it.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers borrow the strings in arguments, which must stay unchanged until the spawn is
  // done.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[65536];
  // The parent's write end has to be closed before this loop, or read would wait for ever instead
  // of returning 0. The output is also drained before waitpid, since a child blocked on a full
  // pipe would not exit.
  for (ssize_t n; spawned == 0 && (n = retry_eintr([&] { return ::read(pipe_ends[0], buffer, sizeof(buffer)); })) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  // Without a child there is nothing to wait for; from here on waitpid must run so that no zombie
  // is left.
  if (spawned != 0) return std::nullopt;
  int status = 0;
  if (retry_eintr([&] { return ::waitpid(child, &status, 0); }) != child) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

bool systemd_running() {
  // This folder exists only where systemd is the running init system; an installed systemctl alone
  // would not prove that.
  struct stat info {};
  return ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::string module_folder() {
  utsname name{};
  ::uname(&name);
  return std::string("/lib/modules/") + name.release;
}

std::optional<std::vector<service_record>> live_services() {
  if (!systemd_running()) return std::nullopt;
  const auto list =
      run_program({"systemctl", "list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager"});
  if (!list) return std::nullopt;
  // These are five fixed arguments, and the unit names follow them. The closing "--" keeps a name
  // that begins with '-' from being read as an option.
  std::vector<std::string> show = {"systemctl", "show", "--no-pager",
                                   "--property=Id,LoadState,UnitFileState,ExecStart,User,MainPID,ExecMainStatus", "--"};
  for (std::string_view line : lines_of(*list)) {
    const auto columns = unit_columns(line);
    // The same minimum of four columns as in parse_units, so properties are asked for exactly the
    // units that get a record.
    if (columns.size() >= 4) show.push_back(columns[0]);
  }
  // More than 5 entries means at least one unit was added. Without a name, systemctl show would
  // print the properties of the manager itself.
  const auto properties = show.size() > 5 ? run_program(show) : std::optional<std::string>("");
  // If show fails, the services are still listed, only without their configuration.
  return parse_units(*list, properties.value_or(""));
}

std::optional<std::vector<service_record>> live_drivers() {
  const auto modules = read_whole_file("/proc/modules");
  if (!modules) return std::nullopt;
  const std::string folder = module_folder();
  // An unreadable modules.dep costs the drivers their paths, not their place in the list.
  return parse_modules(*modules, read_whole_file(folder + "/modules.dep").value_or(""), folder);
}

// The provider file: sections "[list-units]", "[show]", "[modules]" and "[modules.dep]" holding
// what the live sources would print; a missing unit or module section makes that source
// unavailable.
service_database provider_database(const std::string& text) {
  // A std::map keeps its elements in place on insertion, so current stays valid while further
  // sections are added, as do the iterators used below when operator[] adds a missing section.
  std::map<std::string, std::string, std::less<>> sections;
  std::string* current = nullptr;
  for (std::string_view line : lines_of(text)) {
    // The size check makes "[]" ordinary text. A repeated heading continues its section, and lines
    // before the first heading are dropped.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      current = &sections[std::string(line.substr(1, line.size() - 2))];
    } else if (current != nullptr) {
      // lines_of removed the newline, and the parsers need it back to tell the lines apart.
      current->append(line).push_back('\n');
    }
  }
  service_database database;
  if (auto units = sections.find("list-units"); units != sections.end())
    database.services = parse_units(units->second, sections["show"]);
  if (auto modules = sections.find("modules"); modules != sections.end())
    database.drivers = parse_modules(modules->second, sections["modules.dep"], module_folder());
  return database;
}

}  // namespace

std::vector<service_record> parse_units(std::string_view unit_list, std::string_view properties_text) {
  const auto units = unit_properties(properties_text);
  std::vector<service_record> records;
  for (std::string_view line : lines_of(unit_list)) {
    const auto columns = unit_columns(line);
    // Skips lines too short to be a unit, which also protects the column access in unit_record.
    if (columns.size() < 4) continue;
    auto unit = units.find(columns[0]);
    records.push_back(unit_record(columns, unit == units.end() ? nullptr : &unit->second));
  }
  return records;
}

std::vector<service_record> parse_modules(std::string_view modules, std::string_view modules_dep,
                                          std::string_view folder) {
  const auto files = module_files(modules_dep, folder);
  std::vector<service_record> records;
  for (std::string_view line : lines_of(modules)) {
    // Six parts keep the state in a column of its own; with five, it would come out as "Live
    // 0x..." and match no known state.
    const auto columns = words_of(line, 6);
    if (!columns.empty()) records.push_back(module_record(columns, files));
  }
  return records;
}

std::optional<service_database> load_service_database() {
  if (auto provider = config::setting("QEL_SERVICES_FILE")) {
    const auto text = read_whole_file(*provider);
    // fail_errno has to run straight after the failed read, before another call can change errno.
    if (!text) return fail_errno(), std::nullopt;
    return provider_database(*text);
  }
  // The two sources are independent: a machine without systemd still reports its drivers.
  return service_database{live_services(), live_drivers()};
}

}  // namespace qel::platform::detail
