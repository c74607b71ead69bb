/*
 * Computes the paths and names of the registry hives and, as a separate step, creates the folders
 * for their databases. A caller first gets a hive_location from locate_hive, which only builds
 * strings, and passes one of its two database paths to the matching prepare function before
 * opening that file for writing. The effective user id ties the user hive's fallback home folder,
 * its volatile file name and its native name to one user.
 */
#include "platform/registry/registry_locations.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/unicode.h"

namespace qel::platform::detail::registry {
namespace {

// Looks up the effective user, not the real one. The passwd entry lies in storage that getpwuid
// may reuse, so pw_dir is copied into the returned string at once.
std::string home_folder() {
  if (auto home = config::setting("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/root";
}

std::string user_data_folder() {
  if (auto data = config::setting("XDG_DATA_HOME")) return *data;
  return home_folder() + "/.local/share";
}

std::string folder_of(const std::string& file) { return file.substr(0, file.rfind('/')); }

// One call when the folder exists already (every open after the first); its parents only when
// it is missing.
void make_folders(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) throw store_error{win32_error_from_errno(errno, missing_kind::path)};
  // The search starts at index 2, past the leading '/'. For "/a/b" it makes "/a", then finds no
  // further '/', so substr takes the whole path and the loop ends. EEXIST is accepted at each step
  // because another process may make the same folder.
  for (std::size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    if (::mkdir(path.substr(0, at).c_str(), mode) != 0 && errno != EEXIST)
      throw store_error{win32_error_from_errno(errno, missing_kind::path)};
  }
}

const char* database_name(hive_kind kind) {
  switch (kind) {
    case hive_kind::machine:
      return "machine";
    case hive_kind::users:
      return "users";
    case hive_kind::user:
      return "user";
  }
  return "machine";
}

}  // namespace

hive_location locate_hive(hive_kind kind) {
  hive_location where;
  where.root = config::root();
  const std::string name = database_name(kind);
  if (kind == hive_kind::user) {
    where.database = config::under_root(user_data_folder()) + "/qel/registry/user.db";
    where.volatile_database =
        config::runtime_dir_path() + "/registry/user-" + std::to_string(::geteuid()) + ".volatile.db";
  } else {
    where.database = config::under_root("/var/lib/qel/registry/") + name + ".db";
    where.volatile_database = config::runtime_dir_path() + "/registry/" + name + ".volatile.db";
  }
  return where;
}

void prepare_store_folder(const std::string& database) {
  // The mode follows from the file name: "/user.db" matches only the user's store, since in
  // "/users.db" an 's' stands before the dot.
  make_folders(folder_of(database), database.find("/user.db") != std::string::npos ? 0700 : 0755);
}

void prepare_companion_folder(const std::string& volatile_database) {
  // Has to come first, as make_folders would give a missing runtime folder the 0755 meant for its
  // subfolder.
  config::runtime_dir();  // the runtime folder itself is private (0700)
  make_folders(folder_of(volatile_database), 0755);
}

std::string current_boot_id() {
  if (auto configured = config::setting("QEL_BOOT_ID")) return *configured;
  // Never destroyed: threads that outlive main (the process watcher) still open hives.
  static const std::string* const from_kernel = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    auto* id = new std::string();
    std::getline(in, *id);
    return id;
  }();
  return *from_kernel;
}

const char* hive_root_name(hive_kind kind) {
  switch (kind) {
    case hive_kind::machine:
      return "HKEY_LOCAL_MACHINE";
    case hive_kind::users:
      return "HKEY_USERS";
    case hive_kind::user:
      return "HKEY_CURRENT_USER";
  }
  return "";
}

std::wstring current_user_sid() { return L"S-1-22-1-" + std::to_wstring(::geteuid()); }

std::wstring kernel_root_name(hive_kind kind) {
  switch (kind) {
    case hive_kind::machine:
      return L"\\REGISTRY\\MACHINE";
    case hive_kind::users:
      return L"\\REGISTRY\\USER";
    case hive_kind::user:
      return L"\\REGISTRY\\USER\\" + current_user_sid();
  }
  return L"";
}

}  // namespace qel::platform::detail::registry
