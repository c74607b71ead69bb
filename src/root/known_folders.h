// Places on the system: the running program's image, device paths, known folders, the
// Program Files folders, and the WOW64 file-system redirection guard.
#pragma once

#include <string>

namespace qel::files {

// The full path of the running program's image file.
std::wstring get_module_path();

// A kernel device path ("\Device\Mup\srv\share\x", "\SystemRoot\x") as an ordinary path;
// error 87 for an empty text.
std::wstring nt_path_to_dos_path(std::wstring path);
// "\Device\<volume>\..." as "\\?\Volume{GUID}\..."; error 3 when no volume matches.
std::wstring nt_path_to_volume_guid_path(const std::wstring& path);
// "\\?\Volume{GUID}\..." with the volume's first mount path.
std::wstring volume_guid_path_to_dos_path(const std::wstring& path);

// The folder of a CSIDL number, with fallbacks when the shell cannot answer.
std::wstring get_known_folder(int csidl);
std::wstring get_program_files_folder();
std::wstring get_common_program_files_folder();
// A value of the machine's "Shell Folders" key.
std::wstring get_shell_folder_value(const std::wstring& name);
// "%NAME%" expanded; errors name the known folder `csidl`.
std::wstring expand_known_folder_variable(const std::wstring& reference, int csidl);

class fs_redirection {
 public:
  virtual ~fs_redirection();
};

// Turns WOW64 file-system redirection off for the scope when asked and the system has the
// entry points (a 64-bit process on Linux never has them: the guard then does nothing).
// Destroy it on the thread that made it.
class fs_redirection_auto : public fs_redirection {
 public:
  explicit fs_redirection_auto(bool disable);
  ~fs_redirection_auto() override;
  fs_redirection_auto(const fs_redirection_auto&) = delete;
  fs_redirection_auto& operator=(const fs_redirection_auto&) = delete;

  bool disabled() const { return disabled_; }

 private:
  using disable_fn = int (*)(void**);
  using revert_fn = int (*)(void*);
  bool enabled_;
  bool disabled_ = false;
  void* saved_ = nullptr;
  disable_fn disable_ = nullptr;
  revert_fn revert_ = nullptr;
};

}  // namespace qel::files
