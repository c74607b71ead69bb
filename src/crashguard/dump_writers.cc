// The crash guard's three dump writers: in this process through the dump library, through the
// external dumper, and the live kernel dump.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "crashguard/crash_guard_log.h"
#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "crashguard/dump_file_name.h"
#include "kalvik/paths.h"
#include "log/log_client.h"
#include "platform/debugapi.h"
#include "platform/exception_bridge.h"
#include "platform/fileapi.h"
#include "platform/ntldr.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "platform/winternl.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/format.h"
#include "root/handles.h"
#include "root/strings.h"
#include "root/text.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

#define QEL_SITE QEL_LOG_SITE("crashguard", "5B07D3C8")

// The buffers of the external writer: the dumper's path and the whole command line, each with
// its terminator.
constexpr std::size_t kMaxDumperPath = 260;
// WriteExternal compares with a plain greater-than, so a line of exactly 3071 characters still
// starts the dumper and one of 3072 is refused.
constexpr std::size_t kMaxCommandLine = 3071;
constexpr std::size_t kMaxComment = 2048;
constexpr std::uint32_t kInProcessDumpType = 0xC1962;
// The two removal masks add up to kInProcessDumpType (0xC1800 + 0x162 = 0xC1962), so the third
// attempt keeps no bit of it. With handle data and without full memory the attempts use 0xC1964,
// then 0x164, then 0x4. A change to one of the three values needs a look at the other two.
constexpr std::uint32_t kFirstFallbackRemoves = 0xC1800;
constexpr std::uint32_t kSecondFallbackRemoves = 0x162;
constexpr p::ULONG kUserStreamCommentW = 11;

std::wstring Decimal(std::uint64_t value) { return std::to_wstring(value); }

// The exception pointers' address as the dumper reads it: 16 upper-case hexadecimal digits.
std::wstring PointerText(const void* pointer) {
  // Sixteen digits and the terminator fill the buffer exactly. A null pointer comes out as sixteen
  // zeros, so the dumper gets a value in every case.
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(pointer));
  return std::wstring(text, text + 16);
}

// The comment is replaced as a whole, not trimmed: 2048 characters pass and 2049 do not. The quote
// test comes first, and its replacement text is short enough to pass the length test after it.
// Null becomes an empty string.
std::wstring DumperComment(const wchar_t* comment) {
  std::wstring text = comment != nullptr ? comment : L"";
  if (text.find(L'"') != std::wstring::npos) text = L"Comment contained illegal characters and was removed.";
  if (text.size() > kMaxComment) text = L"Comment exceeded maximum size and was removed.";
  return text;
}

// The UTF-16 comment stream with its terminating zero.
std::string CommentStream(const wchar_t* comment) {
  // This first line is present in every comment stream; the caller's text follows after a line
  // break, and a null comment leaves the line alone.
  std::wstring text = L"Dumped by CrashHandler";
  if (comment != nullptr) text += std::wstring(L"\r\n") + comment;
  return root::to_utf16le(text) + std::string(2, '\0');
}

// The pattern may hold wildcards. A search that cannot be opened, for instance because nothing
// matches, counts as no file, and a directory that matches does not count.
bool FileExistsMatching(const std::wstring& pattern) {
  p::WIN32_FIND_DATAW data{};
  handles::find_handle search(
      p::FindFirstFileExW(pattern.c_str(), p::FindExInfoBasic, &data, p::FindExSearchNameMatch, nullptr, 0));
  if (!search) return false;
  do {
    if (!(data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY)) return true;
  } while (p::FindNextFileW(search.get(), &data));
  return false;
}

// The live dump's control block: version, bug check code and parameters 0, the file, no cancel
// event, the dump storage stack from Windows 10 on, no added pages.
p::NTSTATUS RequestLiveKernelDump(p::HANDLE file, const p::RTL_OSVERSIONINFOEXW& version) {
  // The block starts zeroed, so a field not set below is passed as 0. The offsets 40 and 56 and
  // the 64-byte size are the layout the system call reads and must not shift; the handle is
  // widened to 64 bits to fill its field.
  std::uint8_t block[64] = {};
  const auto handle = reinterpret_cast<std::uint64_t>(file);
  std::memcpy(block + 40, &handle, sizeof(handle));
  const std::uint32_t flags = version.dwMajorVersion >= 10 ? 1 : 0;
  std::memcpy(block + 56, &flags, sizeof(flags));
  return p::NtSystemDebugControl(p::SysDbgGetLiveKernelDump, block, sizeof(block), nullptr, 0, nullptr);
}

// Without a folder the dump lands in the current folder (the file name alone).
void WarnWhenNoDumpFolder(const std::wstring& folder) {
  if (folder.empty())
    LogText(log::level::error, QEL_SITE, "Attempted to dump without setting dump directory. Root will be used...");
}

// The structure's size has to be set before the call. A failed query reports major version 0,
// which callers treat as older than any system they test for: WriteKernel then answers
// NotAvailable, and IncludesHandleData goes by the service account alone.
p::RTL_OSVERSIONINFOEXW WindowsVersion() {
  p::RTL_OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (p::RtlGetVersion(&version) != 0) version.dwMajorVersion = 0;
  return version;
}

}  // namespace

// The busy mark of one dump operation: set when it was clear, cleared on every way out.
class CrashHandler::BusyMark {
 public:
  // The exchange tests and sets in one step, so two callers cannot both find the mark clear. A
  // caller that finds it set gets a logged refusal, must check Acquired() and must not go on.
  explicit BusyMark(CrashHandler& handler) : handler_(handler), acquired_(!handler.busy_.exchange(true)) {
    if (!acquired_)
      LogText(log::level::error, QEL_SITE, "Attempted to WriteDump while another operation is already in progress");
  }
  // A copy would clear the mark a second time, possibly while a later operation holds it.
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  ~BusyMark() { Release(); }
  bool Acquired() const { return acquired_; }
  // A mark that was refused leaves busy_ alone, since it belongs to the operation that set it.
  // Clearing acquired_ makes a second call, such as the destructor's, do nothing.
  void Release() {
    if (acquired_) handler_.busy_.exchange(false);
    acquired_ = false;
  }

 private:
  CrashHandler& handler_;
  bool acquired_;
};

// Decides between a full and a small dump. The FullMemory flag wins over the fraction; otherwise
// fraction 0 turns full dumps off, and a fraction n picks the seeds divisible by n. With unchanged
// seed and fraction the answer stays the same from one dump to the next.
bool CrashHandler::WantsFullMemory(std::uint32_t flags) const {
  if (flags & FullMemory) return true;
  const std::int32_t fraction = full_dump_fraction_.load();
  if (fraction == 0) return false;
  // The remainder of INT_MIN by -1 overflows; every number is divisible by -1.
  if (fraction == -1) return true;
  // With fraction 256, seed 512 leaves 0 and gets full memory, while 513 leaves 1 and does not.
  // The seed is taken as signed, so 0xFFFFFF00 is -256 and also divides evenly.
  return static_cast<std::int32_t>(seed_) % fraction == 0;
}

// Handle data is left out in just one case: a service account on a system before version 6, or on
// one whose version could not be read.
bool CrashHandler::IncludesHandleData() const {
  const bool vista_or_later = WindowsVersion().dwMajorVersion >= 6;
  return vista_or_later || !service_account_;
}

// Uses the caller's name, or one built from writer, flags and clock. A path that does not fit
// gives an empty result and a log line, and the folder is created after that test, so a refused
// dump leaves no folder behind.
std::optional<std::wstring> CrashHandler::NewDumpPath(const wchar_t* file_name, DumpWriterKind kind,
                                                      std::uint32_t flags) const {
  const std::wstring folder = DumpFolder();
  const std::wstring name = file_name != nullptr ? std::wstring(file_name) : DumpFileName(kind, flags, clock_());
  std::optional<std::wstring> path = DumpPathIn(folder, name);
  if (!path)
    log::ErrorStream(QEL_SITE) << L"Dump path is too long for dump file '" << name << L"' in '" << folder
                               << L"', dump not written";
  else if (!folder.empty())
    files::create_directories(folder);
  return path;
}

// Creates the file, opens the target if it is another process, and leaves the writing to
// DumpInProcess. The missing-library test comes before the lock, so that answer costs neither a
// wait nor a file.
DumpResult CrashHandler::WriteInProcess(p::EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                        const wchar_t* comment, std::uint32_t flags, std::uint32_t process_id) {
  if (write_dump_ == nullptr) return dump_result::NotAvailable;
  std::lock_guard guard(lock_);
  // Other threads wait at lock_, so the mark is what stops a dump requested from inside a running
  // one on the same thread. Declared after the guard, it is cleared before the lock is released,
  // and the next waiting thread finds it clear.
  BusyMark busy(*this);
  if (!busy.Acquired()) return dump_result::Busy;
  WarnWhenNoDumpFolder(DumpFolder());
  const std::optional<std::wstring> path = NewDumpPath(file_name, DumpWriterKind::InProcess, flags);
  handles::file_handle file;
  // Without a path the handle stays empty and the result remains FileNotCreated. CREATE_ALWAYS
  // replaces an earlier dump of the same name.
  if (path)
    file.reset(p::CreateFileW(path->c_str(), p::GENERIC_ALL, p::FILE_SHARE_READ, nullptr, p::CREATE_ALWAYS,
                              p::FILE_ATTRIBUTE_NORMAL, nullptr));
  DumpResult result = dump_result::FileNotCreated;
  handles::kernel_handle process;
  if (file) {
    if (process_id != p::GetCurrentProcessId()) {
      process.reset(p::OpenProcess(p::MAXIMUM_ALLOWED, p::FALSE, process_id));
      if (!process) {
        log::ErrorStream(QEL_SITE) << "Failed to open process with id " << process_id
                                   << ", error code: " << p::GetLastError();
        // An empty file would be taken for a dump and reported.
        file.reset();
        p::DeleteFileW(path->c_str());
        return dump_result::NoTarget;
      }
    }
    // For its own process the writer gets the pseudo handle, which needs no opening and no
    // closing; `process` is filled just for another process.
    result = DumpInProcess(file.get(), process ? process.get() : p::GetCurrentProcess(), pointers, comment, flags,
                           process_id);
    // The file must be closed before it is deleted: it was opened without delete sharing, so
    // deletion would fail while the handle is open.
    file.reset();
    if (result != dump_result::Written) p::DeleteFileW(path->c_str());
  }
  process.reset();
  // Runs with lock_ and the busy mark still held, so a callback that asks for another dump gets
  // Busy. FileNotCreated and AllAttemptsFailed come through here as well as Written; the early
  // returns above do not.
  owner_.FireDumpWritten(UnhandledSeen());
  return result;
}

// Tries up to three times with the same file, asking for less after each failure. The caller owns
// both handles and deletes the file when the result is not Written.
DumpResult CrashHandler::DumpInProcess(p::HANDLE file, p::HANDLE process, p::EXCEPTION_POINTERS* pointers,
                                       const wchar_t* comment, std::uint32_t flags, std::uint32_t process_id) {
  // FALSE tells the library that the pointers are addresses in the calling process. The structure
  // is passed on just when there are pointers, so a dump without an exception has no exception
  // stream.
  p::MINIDUMP_EXCEPTION_INFORMATION exception{p::exception_thread_id(), pointers, p::FALSE};
  std::uint32_t type = kInProcessDumpType | (IncludesHandleData() ? std::uint32_t{p::MiniDumpWithHandleData} : 0u);
  if (!WantsFullMemory(flags)) type &= ~static_cast<std::uint32_t>(p::MiniDumpWithFullMemory);
  // The user stream below points into this string, so it has to live, unchanged, until the last
  // attempt is over.
  std::string stream = CommentStream(comment);
  p::MINIDUMP_USER_STREAM user_stream{kUserStreamCommentW, static_cast<p::ULONG>(stream.size()), stream.data()};
  p::MINIDUMP_USER_STREAM_INFORMATION user_streams{1, &user_stream};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    p::ULONG_PTR cookie = 0;
    // While the loader lock is held no other thread can load or unload a module under the writer.
    // It is taken anew for each attempt and given back with its cookie before any logging.
    const p::NTSTATUS status = p::LdrLockLoaderLock(0, nullptr, &cookie);
    if (status < 0) throw exceptions::error(static_cast<std::int32_t>(status), "LdrLockLoaderLock");
    const p::BOOL written = write_dump_(process, process_id, file, static_cast<p::MINIDUMP_TYPE>(type),
                                        pointers != nullptr ? &exception : nullptr, &user_streams, nullptr);
    p::LdrUnlockLoaderLock(0, cookie);
    if (written) {
      p::OutputDebugStringA("Dumped successfully in-process.");
      log::Stream(log::level::info, QEL_SITE) << "Dumped in-process with flags " << root::format("{:x}", type);
      return dump_result::Written;
    }
    p::OutputDebugStringA(root::format("Failed to dump in-process on attempt #{}.", attempt).c_str());
    type &= ~(attempt == 1 ? kFirstFallbackRemoves : kSecondFallbackRemoves);
  }
  return dump_result::AllAttemptsFailed;
}

// Turns the request into the dumper's command line and hands it to RunDumper. A refusal before
// that point starts no process and runs no callback.
DumpResult CrashHandler::WriteExternal(p::EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                       const wchar_t* comment, std::uint32_t flags, const wchar_t* dumper_folder,
                                       std::uint32_t process_id) {
  std::lock_guard guard(lock_);
  BusyMark busy(*this);
  if (!busy.Acquired()) return dump_result::Busy;
  WarnWhenNoDumpFolder(DumpFolder());
  const bool handle_data = IncludesHandleData();
  const std::optional<std::wstring> path = NewDumpPath(file_name, DumpWriterKind::External, flags);
  if (!path) return dump_result::DumperNotStarted;
  const std::wstring dumper_comment = DumperComment(comment);
  // A folder given by the caller takes the place of the configured one. An empty DumperPath()
  // means that none was configured and ends in NoTarget below.
  const std::wstring dumper = dumper_folder != nullptr ? kalvik::JoinPath(dumper_folder, kDumperName) : DumperPath();
  if (dumper.empty()) {
    LogText(log::level::error, QEL_SITE, "Process dumper filename was not set");
    return dump_result::NoTarget;
  }
  if (dumper.size() > kMaxDumperPath) {
    log::ErrorStream(QEL_SITE) << L"Process dumper path '" << dumper << L"' is too long, dump not written";
    return dump_result::DumperNotStarted;
  }
  // The exception's thread id belongs to this process and would name nothing in another, so a
  // foreign target gets 0.
  const bool own = process_id == p::GetCurrentProcessId();
  // One option and its value per line.
  // clang-format off
  const std::vector<std::wstring> arguments{
      L"--pid",        Decimal(process_id),
      L"--exception_ptr", PointerText(pointers),
      L"--thread_id",  Decimal(own ? p::exception_thread_id() : 0),
      L"--dump_level", WantsFullMemory(flags) ? L"1" : L"0",
      L"--handle_data", handle_data ? L"1" : L"0",
      L"--dump_file",  *path,
      L"--comment",    dumper_comment,
      L"--min_interval", (flags & Unthrottled) ? L"0" : L"60"};
  // clang-format on
  // The length the one command line of the original start would have had, quotes included.
  std::size_t command_line = dumper.size() + 2;
  // Each argument costs its length and one space. A dumper path of 30 characters starts the count
  // at 32 with its quotes; `--pid` makes it 38 and the value `1234` makes it 43.
  for (const std::wstring& argument : arguments) command_line += 1 + argument.size();
  command_line += 4;  // the quotes around the dump file and the comment
  if (command_line > kMaxCommandLine) {
    log::ErrorStream(QEL_SITE) << "Process dumper command line is too long (" << command_line
                               << " characters), dump not written";
    return dump_result::DumperNotStarted;
  }
  return RunDumper(dumper, arguments);
}

DumpResult CrashHandler::RunDumper(const std::wstring& dumper, const std::vector<std::wstring>& arguments) {
  p::PROCESS_INFORMATION started{};
  if (!p::create_process_with_arguments(dumper, arguments, &started)) {
    log::ErrorStream(QEL_SITE) << L"Failed to start process dumper at '" << dumper << L"' due to error: "
                               << p::GetLastError();
    return dump_result::DumperNotStarted;
  }
  handles::kernel_handle process(started.hProcess);
  handles::kernel_handle thread(started.hThread);
  // A dumper that does not end in time is stopped, so that it cannot write the file later
  // while the caller falls back to writing in-process; its exit code is then not read.
  const p::DWORD waited = p::WaitForSingleObject(process.get(), dumper_time_limit_ms_);
  if (waited != p::WAIT_OBJECT_0) {
    // Termination is only requested here and may finish after the call returns, hence the second
    // wait: once it returns the dumper can no longer touch the file.
    p::TerminateProcess(process.get(), 1);
    p::WaitForSingleObject(process.get(), p::INFINITE);
  }
  // Runs once a started dumper has ended, whatever its exit code and also after a time-out. A
  // dumper that could not be started does not get this far.
  owner_.FireDumpWritten(UnhandledSeen());
  p::DWORD exit_code = 0;
  if (waited != p::WAIT_OBJECT_0 || !p::GetExitCodeProcess(process.get(), &exit_code)) {
    // A wait that times out sets no last error, so that case gets its own code.
    const p::DWORD error = waited == p::WAIT_TIMEOUT ? p::ERROR_TIMEOUT : p::GetLastError();
    log::ErrorStream(QEL_SITE) << "Failed to get exit code from dumper process, error: " << error;
    return dump_result::DumperNotStarted;
  }
  // The dumper's exit code is the result as it stands: 0 equals Written, and a code such as 42
  // reaches the caller unchanged.
  return exit_code;
}

// Needs version 6.3 or later: 6.2 answers NotAvailable, 6.3 and 10.0 go on. Unlike the other two
// writers it reports an unusable path or file by throwing exceptions::error, so callers must be
// ready for both ways.
DumpResult CrashHandler::WriteKernel(const wchar_t* file_name, bool force) {
  const p::RTL_OSVERSIONINFOEXW version = WindowsVersion();
  if (version.dwMajorVersion < 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion < 3))
    return dump_result::NotAvailable;
  std::lock_guard guard(lock_);
  const std::wstring folder = DumpFolder();
  WarnWhenNoDumpFolder(folder);
  // Unless forced, one kernel dump in the folder is enough: a match answers Written with no new
  // file, no busy mark and no callbacks.
  if (!force && FileExistsMatching(kalvik::JoinPath(folder, file_name != nullptr ? file_name : L"*-kernel-manual.*")))
    return dump_result::Written;
  BusyMark busy(*this);
  if (!busy.Acquired()) return dump_result::Busy;
  const std::wstring name =
      file_name != nullptr ? std::wstring(file_name) : DumpFileName(DumpWriterKind::Kernel, Manual, clock_());
  const std::optional<std::wstring> path = DumpPathIn(folder, name);
  if (!path) {
    const std::wstring joined = kalvik::JoinPath(folder, name.c_str());
    log::ErrorStream(QEL_SITE) << L"Dump path '" << joined << L"' is too long, kernel dump not written";
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_FILENAME_EXCED_RANGE),
                            "Dump file '{}' could not be created, error code: {}", root::to_narrow(joined),
                            p::ERROR_FILENAME_EXCED_RANGE);
  }
  if (!folder.empty()) files::create_directories(folder);
  handles::file_handle file(p::CreateFileW(path->c_str(), p::GENERIC_READ | p::GENERIC_WRITE, 0, nullptr,
                                           p::CREATE_ALWAYS, p::FILE_FLAG_WRITE_THROUGH | p::FILE_FLAG_NO_BUFFERING,
                                           nullptr));
  if (!file) {
    // The code is saved first, because building the message may make calls that change the last
    // error.
    const p::DWORD error = p::GetLastError();
    throw exceptions::error(static_cast<std::int32_t>(error), "Dump file '{}' could not be created, error code: {}",
                            root::to_narrow(*path), error);
  }
  const p::NTSTATUS status = RequestLiveKernelDump(file.get(), version);
  // Opened with no sharing at all, the file has to be closed before it can be deleted. A refused
  // dump then leaves no file and runs no callbacks.
  file.reset();
  if (status < 0) {
    p::DeleteFileW(path->c_str());
    return dump_result::AllAttemptsFailed;
  }
  owner_.FireDumpWritten(UnhandledSeen());
  return dump_result::Written;
}

}  // namespace qel::crashguard::detail
