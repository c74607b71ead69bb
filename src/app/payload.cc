// PROVISIONAL: see payload.h.
#include "app/payload.h"

#include "root/exceptions.h"

namespace qel::bugreport {

std::istream& ReadStreamAdaptor::Stream() {
  if (first_) return *first_;
  if (second_) return *second_;
  throw exceptions::fatal(0x10DD, "All streams are empty");
}

std::wstring GetArchiveName(const std::wstring& path) {
  const std::size_t file_start = path.find_last_of(L"\\/");
  if (file_start == std::wstring::npos) return path;
  const std::wstring file = path.substr(file_start + 1);
  const std::wstring dir = path.substr(0, file_start);
  if (dir.empty()) return file;
  const std::size_t dir_start = dir.find_last_of(L"\\/");
  return (dir_start == std::wstring::npos ? dir : dir.substr(dir_start + 1)) + L"\\" + file;
}

}  // namespace qel::bugreport
