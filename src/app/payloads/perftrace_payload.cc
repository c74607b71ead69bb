/*
 * Finds trace files in the log folders, makes a payload for each, and later collects the files
 * that go with it. CreatePerfTracePayloads keeps only the base name of a trace, not its path;
 * PrepareContents lists the folders again with that name, so it sees the files present at that
 * moment. Both go through the same listing helper and therefore follow the same folder and
 * recursion settings.
 */
#include "app/payloads/perftrace_payload.h"

#include "app/globals.h"
#include "app/payloads/log_payload.h"
#include "app/payloads/report_texts.h"
#include "product/brands.h"
#include "root/paths.h"

namespace qel::bugreport {
namespace {

#define QEL_SITE QEL_LOG_SITE("bug_report", "DFCF003F")

constexpr std::uint32_t trace_kind = 5;
constexpr std::uint32_t trace_companion_kind = 6;
constexpr std::int64_t retry_interval_minutes = 30;

// The files of the log folders matching `mask`, recursive unless "no-recurse".
std::vector<DetailedFileInfo> list_log_folders(const std::wstring& mask) {
  const Globals& globals = Globals::Instance();
  std::vector<DetailedFileInfo> records;
  for (const std::wstring& folder : globals.path) {
    // The final false asks for a plain listing without digests. A folder that cannot be listed
    // gives an empty vector, so the other folders still count.
    auto found = ListFiles(folder, !globals.noRecurse, mask, false);
    records.insert(records.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return records;
}

}  // namespace

PerfTracePayload::PerfTracePayload(std::wstring base_name, std::int64_t creation_time)
    : created(creation_time), baseName(std::move(base_name)) {}

std::wstring GetTraceBaseName(const std::wstring& path, const std::wstring& extension) {
  const std::size_t first = path.find_first_not_of(L" \t");
  std::wstring text = first == std::wstring::npos ? std::wstring() : path.substr(first);
  // For an empty text find_last_not_of returns npos, and npos + 1 wraps to 0, which erase accepts.
  text.erase(text.find_last_not_of(L" \t") + 1);
  if (!text.empty() && text.front() == L'"') {
    const std::size_t closing = text.find(L'"', 1);
    text = closing == std::wstring::npos ? std::wstring() : text.substr(1, closing - 1);
  }
  if (text.empty()) return text;
  if (text.back() == L'\\' || text.back() == L'/') text.pop_back();
  if (!product::ends_with(path, extension.c_str())) return {};
  std::wstring name = files::get_file_name(text);
  // Sizes are unsigned, so a shorter name would wrap in the subtraction below. A name that is just
  // the extension is cut to nothing, which the caller skips.
  if (name.size() < extension.size()) return {};
  name.resize(name.size() - extension.size());
  return name;
}

std::vector<std::unique_ptr<PerfTracePayload>> CreatePerfTracePayloads() {
  std::vector<std::unique_ptr<PerfTracePayload>> payloads;
  for (const auto& record : list_log_folders(L"*.etl")) {
    std::wstring base = GetTraceBaseName(record.path, L".etl");
    if (base.empty()) continue;
    // The time is that of this listing, not the trace file's own.
    payloads.push_back(std::make_unique<PerfTracePayload>(std::move(base), CurrentTicks()));
  }
  return payloads;
}

void PerfTracePayload::PrepareContents() {
  // The dot in the mask keeps longer names apart: base "a" takes "a.etl.xml" but not "ab.etl.log".
  for (const auto& record : list_log_folders(baseName + L".*"))
    AddFile(product::ends_with(record.path, L".etl") ? trace_kind : trace_companion_kind, record.path, true, L"");
  prepared = true;
}

PayloadReadiness PerfTracePayload::CheckReadiness(bool force) {
  return CheckReadinessByHistory(*this, force,
                                 Globals::Instance().history.GetHistory(static_cast<std::int32_t>(TypeId()), Name()),
                                 retry_interval_minutes);
}

// The files are gathered only once the service wants the body, so the metadata lists none.
bool PerfTracePayload::Submit() {
  return SubmitLogsMetadata(*this, files, QEL_SITE);
}

}  // namespace qel::bugreport
