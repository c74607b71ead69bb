// The local endpoint mapper (see epmap.h): entries are files, written atomically; an inquiry
// reads them as they are and skips those of processes that are gone.
#include "platform/rpc/epmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/process/procfs.h"
#include "platform/processthreadsapi.h"
#include "platform/rpc/client.h"
#include "platform/rpc/strings.h"
#include "platform/rpc/transport.h"
#include "platform/unicode.h"
#include "platform/winbase.h"

namespace qel::platform::rpc {
namespace {

// Keeps a directory of which process serves which interface at which endpoint, as one small text
// file per registration. Registering pairs each endpoint with each object and replaces the file
// whose name is a hash of the entry's key; unregistering computes the same name and removes the
// file if it is still this process's. An inquiry collects the matching entries at its beginning,
// hands them out one at a time, checking only then that the registrant still runs, and has to be
// ended by the caller to free its state.
constexpr std::string_view kFirstLine = "qel-epmap 1";
// Counted in wide characters, not in UTF-8 bytes: registration cuts a longer text to this length,
// while parsing refuses a file that exceeds it.
constexpr std::size_t kMaxAnnotation = 64;

// The state behind an inquiry handle. Entries before `next` were handed out or skipped because
// their process had gone.
struct inquiry {
  std::vector<epmap_entry> entries;
  std::size_t next = 0;
};

std::string utf8(const std::wstring& text) { return unicode::wide_to_utf8(text); }

// Accepts only the plain spelling of a number: digits without sign, blank or leading zero, so "0"
// passes and "07" does not. After a failure `value` may hold a partial result, so use it only on
// true.
bool parse_decimal(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  value = 0;
  for (char digit : text) {
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(digit - '0');
    if (value > limit / 10 || next > limit) return false;
    value = next;
  }
  return true;
}

// The value of the line `key value`, or false.
bool take_line(std::string_view& text, std::string_view key, std::string_view& value) {
  // A line counts only with its newline, so a text cut off in its last line is refused.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  // The blank after the key is required but the value may be empty: "annotation " has 11
  // characters for a key of 10 and yields an empty value. By now the line has been consumed even
  // if the key is wrong, so the caller must give up on a failure.
  if (line.size() < key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ') return false;
  value = line.substr(key.size() + 1);
  return true;
}

// Judges by a round trip: bytes that the conversion to wide text cannot carry come back different.
bool valid_utf8(std::string_view text) {
  const std::wstring wide = unicode::utf8_to_wide(std::string(text));
  return unicode::wide_to_utf8(wide) == text;
}

// Splits at the first dot, so "1.2.3" fails because "2.3" is no decimal. Each half must fit the 16
// bits of its field, and `id` is untouched unless both do.
bool parse_version(std::string_view text, RPC_IF_ID& id) {
  const std::size_t dot = text.find('.');
  std::uint64_t major = 0, minor = 0;
  if (dot == std::string_view::npos || !parse_decimal(text.substr(0, dot), 0xFFFF, major) ||
      !parse_decimal(text.substr(dot + 1), 0xFFFF, minor))
    return false;
  id.VersMajor = static_cast<USHORT>(major);
  id.VersMinor = static_cast<USHORT>(minor);
  return true;
}

std::string epmap_path() { return folder_path() + "/epmap"; }

// The key leaves out the minor version, the process and the annotation. Registering again with
// another minor version therefore replaces the earlier entry, and two processes registering the
// same key share one file, where the last writer wins.
std::string entry_file_name(const epmap_entry& entry) {
  const std::string key = utf8(uuid_text(entry.interface_id.Uuid)) + "/" +
                          std::to_string(entry.interface_id.VersMajor) + "/" + utf8(uuid_text(entry.object)) + "/" +
                          utf8(entry.endpoint);
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.ep", static_cast<unsigned long long>(name_hash(key)));
  return name;
}

// Gives 0 when the process cannot be found, a value that entry_alive never accepts as a match.
std::uint64_t start_ticks_of(DWORD pid) {
  const auto stat = detail::read_proc_stat(pid);
  return stat ? stat->start_ticks : 0;
}

// The mapper's folder, created (0755, as the RPC folder) when asked; -1 when unsafe.
unique_fd open_epmap(bool create) {
  const unique_fd folder = open_folder(create);
  if (folder.get() < 0) return {};
  // The result is ignored because the folder usually exists already; any other failure shows when
  // it is opened below.
  if (create) ::mkdirat(folder.get(), "epmap", 0755);
  unique_fd epmap(::openat(folder.get(), "epmap", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // Looks at the descriptor already opened, so a rename in between cannot switch the folder being
  // checked. Mode 0775, for example, is refused for its group write bit, as is an owner who is
  // neither root nor the effective user.
  if (epmap.get() < 0 || ::fstat(epmap.get(), &info) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (info.st_uid != 0 && info.st_uid != ::geteuid()))
    return {};
  return epmap;
}

// One entry file: a regular file of at most kMaxEntryBytes, read without following links.
bool read_entry(int folder, const char* name, epmap_entry& entry) {
  // Without O_NONBLOCK, opening a FIFO left under this name would wait for a writer; with it the
  // open returns and the file type check refuses it.
  const unique_fd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kMaxEntryBytes))
    return false;
  // One byte more than the limit, so that a file that grew after the size check is read as too
  // long and refused by parse_entry.
  std::string text(kMaxEntryBytes + 1, '\0');
  std::size_t got = 0;
  for (ssize_t read = 0; got < text.size() && (read = ::read(file.get(), text.data() + got, text.size() - got)) > 0;)
    got += static_cast<std::size_t>(read);
  text.resize(got);
  return parse_entry(text, entry);
}

// The process id alone is not enough, as the system reuses ids; the start time tells a later
// process from the registrant. An entry with 0 is refused first, since it would otherwise equal
// the 0 of a process that has gone.
bool entry_alive(const epmap_entry& entry) {
  return entry.start_ticks != 0 && start_ticks_of(entry.pid) == entry.start_ticks;
}

// The targets of a registration: (endpoint, object) pairs.
RPC_STATUS registration_targets(RPC_BINDING_VECTOR* bindings, UUID_VECTOR* objects,
                                std::vector<std::pair<std::wstring, UUID>>& targets) {
  // Two bindings with three objects give six pairs; without objects each binding gives one pair
  // with the nil UUID. The object inside a binding is not used. On failure `targets` may be partly
  // filled.
  if (bindings == nullptr || bindings->Count == 0) return RPC_S_INVALID_ARG;
  for (ULONG i = 0; i < bindings->Count; ++i) {
    std::wstring endpoint;
    UUID ignored{};
    if (!client_binding_target(bindings->BindingH[i], endpoint, ignored)) return RPC_S_INVALID_BINDING;
    if (objects == nullptr || objects->Count == 0) {
      targets.emplace_back(endpoint, UUID{});
      continue;
    }
    for (ULONG j = 0; j < objects->Count; ++j) {
      if (objects->Uuid[j] == nullptr) return RPC_S_INVALID_ARG;
      targets.emplace_back(endpoint, *objects->Uuid[j]);
    }
  }
  return RPC_S_OK;
}

}  // namespace

// Appended piece by piece: a chain of + on a temporary is what g++ 12 misreads as a copy out of
// the string's bounds (-Warray-bounds).
std::string format_entry(const epmap_entry& entry) {
  std::string text(kFirstLine);
  const auto line = [&text](std::string_view label, const std::string& value) {
    // The newline comes before the line, not after it, so that more can be appended to the line
    // written last, as the version is to the interface line.
    text.append("\n").append(label).append(" ").append(value);
  };
  line("pid", std::to_string(entry.pid));
  line("start", std::to_string(entry.start_ticks));
  line("interface", utf8(uuid_text(entry.interface_id.Uuid)));
  text.append(" ").append(std::to_string(entry.interface_id.VersMajor));
  text.append(".").append(std::to_string(entry.interface_id.VersMinor));
  line("object", utf8(uuid_text(entry.object)));
  line("endpoint", utf8(entry.endpoint));
  line("annotation", utf8(entry.annotation));
  text += '\n';
  return text;
}

// Mirrors format_entry: the same lines in the same order with nothing after them, so a change to
// one needs the same change to the other. `entry` is assigned only once everything has been
// accepted.
bool parse_entry(std::string_view text, epmap_entry& entry) {
  if (text.size() > kMaxEntryBytes || !valid_utf8(text)) return false;
  // The newline is part of the comparison, so a first line that merely begins like ours, such as
  // "qel-epmap 10", does not match.
  if (text.substr(0, kFirstLine.size() + 1) != std::string(kFirstLine) + "\n") return false;
  text.remove_prefix(kFirstLine.size() + 1);
  std::string_view pid, start, interface, object, endpoint, annotation;
  if (!take_line(text, "pid", pid) || !take_line(text, "start", start) || !take_line(text, "interface", interface) ||
      !take_line(text, "object", object) || !take_line(text, "endpoint", endpoint) ||
      !take_line(text, "annotation", annotation) || !text.empty())
    return false;
  epmap_entry parsed;
  std::uint64_t number = 0;
  if (!parse_decimal(pid, 0x7FFFFFFF, number)) return false;
  parsed.pid = static_cast<std::uint32_t>(number);
  if (!parse_decimal(start, ~0ull, parsed.start_ticks)) return false;
  const std::size_t blank = interface.find(' ');
  if (blank == std::string_view::npos ||
      !parse_uuid(unicode::utf8_to_wide(std::string(interface.substr(0, blank))), parsed.interface_id.Uuid) ||
      !parse_version(interface.substr(blank + 1), parsed.interface_id))
    return false;
  if (!parse_uuid(unicode::utf8_to_wide(std::string(object)), parsed.object)) return false;
  parsed.endpoint = unicode::utf8_to_wide(std::string(endpoint));
  parsed.annotation = unicode::utf8_to_wide(std::string(annotation));
  if (socket_name(parsed.endpoint).empty() || parsed.annotation.size() > kMaxAnnotation) return false;
  entry = std::move(parsed);
  return true;
}

}  // namespace qel::platform::rpc

namespace qel::platform {

RPC_STATUS RpcEpRegisterW(RPC_IF_HANDLE interface_spec, RPC_BINDING_VECTOR* bindings, UUID_VECTOR* objects,
                          RPC_WSTR annotation) {
  rpc::epmap_entry entry;
  if (RpcIfInqId(interface_spec, &entry.interface_id) != RPC_S_OK) return RPC_S_INVALID_ARG;
  std::vector<std::pair<std::wstring, UUID>> targets;
  if (const RPC_STATUS status = rpc::registration_targets(bindings, objects, targets); status != RPC_S_OK)
    return status;
  entry.pid = GetCurrentProcessId();
  entry.start_ticks = rpc::start_ticks_of(entry.pid);
  entry.annotation = annotation != nullptr ? std::wstring(annotation).substr(0, rpc::kMaxAnnotation) : L"";
  // A newline would end the annotation line early and make the entry unreadable to parse_entry.
  // The check follows the cut, so one beyond the limit does no harm.
  if (entry.annotation.find(L'\n') != std::wstring::npos) return RPC_S_INVALID_ARG;
  // Opened only to create and check the folder; the descriptor closes at once, and the files are
  // written by path.
  if (rpc::open_epmap(true).get() < 0) return RPC_S_CANT_CREATE_ENDPOINT;
  // Both the text and the file name depend on the endpoint and object set here. A failure stops
  // the loop and leaves the entries already written in place.
  for (const auto& [endpoint, object] : targets) {
    entry.endpoint = endpoint;
    entry.object = object;
    const std::string text = rpc::format_entry(entry);
    const std::wstring path = unicode::utf8_to_wide(rpc::epmap_path() + "/" + rpc::entry_file_name(entry));
    if (!replace_file_atomically(path.c_str(), text.data(), text.size())) return RPC_S_CANT_CREATE_ENDPOINT;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE interface_spec, RPC_BINDING_VECTOR* bindings, UUID_VECTOR* objects) {
  rpc::epmap_entry wanted;
  if (RpcIfInqId(interface_spec, &wanted.interface_id) != RPC_S_OK) return RPC_S_INVALID_ARG;
  std::vector<std::pair<std::wstring, UUID>> targets;
  if (const RPC_STATUS status = rpc::registration_targets(bindings, objects, targets); status != RPC_S_OK)
    return status;
  const rpc::unique_fd folder = rpc::open_epmap(false);
  // Without a folder there is nothing to remove, which counts as success, as does a missing entry
  // below.
  if (folder.get() < 0) return RPC_S_OK;
  for (const auto& [endpoint, object] : targets) {
    wanted.endpoint = endpoint;
    wanted.object = object;
    const std::string name = rpc::entry_file_name(wanted);
    rpc::epmap_entry found;
    // Only this process's own entry: another registrant may have taken the name since.
    if (rpc::read_entry(folder.get(), name.c_str(), found) && found.pid == GetCurrentProcessId())
      ::unlinkat(folder.get(), name.c_str(), 0);
  }
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtEpEltInqBegin(RPC_BINDING_HANDLE mapper_binding, ULONG inquiry_type, RPC_IF_ID* interface_id,
                                ULONG version_option, UUID*, RPC_EP_INQ_HANDLE* inquiry) {
  if (inquiry == nullptr || mapper_binding != nullptr) return RPC_S_INVALID_ARG;
  // Matching compares the interface UUID alone, which is why no version option other than
  // RPC_C_VERS_ALL is accepted.
  const bool by_interface = inquiry_type == RPC_C_EP_MATCH_BY_IF;
  if ((!by_interface && inquiry_type != RPC_C_EP_ALL_ELTS) || (by_interface && interface_id == nullptr) ||
      (by_interface && version_option != RPC_C_VERS_ALL))
    return RPC_S_INVALID_ARG;
  // If the folder cannot be opened the inquiry is still made, only empty, and its first Next
  // reports no more entries.
  auto made = std::make_unique<rpc::inquiry>();
  if (const rpc::unique_fd folder = rpc::open_epmap(false); folder.get() >= 0) {
    // closedir also closes the descriptor it was given, so the listing gets a duplicate; `folder`
    // is still needed to open the entries.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    for (dirent* item = listing != nullptr ? ::readdir(listing) : nullptr; item != nullptr; item = ::readdir(listing)) {
      const std::string name = item->d_name;
      rpc::epmap_entry entry;
      // The length is tested first because size() - 3 would wrap around for a name such as "..".
      if (name.size() < 3 || name.compare(name.size() - 3, 3, ".ep") != 0) continue;
      // A file that cannot be read or parsed is passed over, so that it does not spoil the inquiry
      // for the others.
      if (!rpc::read_entry(folder.get(), name.c_str(), entry)) continue;
      if (by_interface && std::memcmp(&entry.interface_id.Uuid, &interface_id->Uuid, sizeof(UUID)) != 0) continue;
      made->entries.push_back(std::move(entry));
    }
    if (listing != nullptr) ::closedir(listing);
  }
  *inquiry = made.release();
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtEpEltInqNextW(RPC_EP_INQ_HANDLE inquiry, RPC_IF_ID* interface_id, RPC_BINDING_HANDLE* binding,
                                UUID* object_uuid, RPC_WSTR* annotation) {
  auto* state = static_cast<rpc::inquiry*>(inquiry);
  if (state == nullptr) return RPC_S_INVALID_ARG;
  for (; state->next < state->entries.size(); ++state->next) {
    const rpc::epmap_entry& entry = state->entries[state->next];
    // Checked here and not at the beginning, because a registrant may end while the inquiry is
    // open.
    if (!rpc::entry_alive(entry)) continue;  // its registrant has gone
    if (binding != nullptr) {
      std::wstring text = rpc::compose_string_binding(entry.object, entry.endpoint);
      // `next` has not moved yet, so after a failure here or below the following call tries the
      // same entry again.
      if (const RPC_STATUS status = RpcBindingFromStringBindingW(text.data(), binding); status != RPC_S_OK)
        return status;
    }
    if (annotation != nullptr && (*annotation = rpc::new_rpc_string(entry.annotation)) == nullptr) {
      // The binding made above is released, as the caller gets no entry on failure.
      if (binding != nullptr) RpcBindingFree(binding);
      return RPC_S_OUT_OF_MEMORY;
    }
    if (interface_id != nullptr) *interface_id = entry.interface_id;
    if (object_uuid != nullptr) *object_uuid = entry.object;
    // Returning skips the loop's own increment, so the position moves on by hand; otherwise the
    // next call would give this entry again.
    ++state->next;
    return RPC_S_OK;
  }
  return RPC_X_NO_MORE_ENTRIES;
}

RPC_STATUS RpcMgmtEpEltInqDone(RPC_EP_INQ_HANDLE* inquiry) {
  // The handle is set to null after the delete, so ending the same inquiry twice through one
  // variable gives RPC_S_INVALID_ARG and not a second delete.
  if (inquiry == nullptr || *inquiry == nullptr) return RPC_S_INVALID_ARG;
  delete static_cast<rpc::inquiry*>(*inquiry);
  *inquiry = nullptr;
  return RPC_S_OK;
}

}  // namespace qel::platform
