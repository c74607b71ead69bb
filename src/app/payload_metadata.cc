/*
 * Fills the metadata message of a payload from the global options, the settings module and the
 * file list. Both public fill functions share one common step, which the dump variant follows with
 * the dump's description. The settings module may be null.
 */
#include "app/payload_metadata.h"

#include "app/globals.h"
#include "root/text.h"
#include "rw/payload_metadata.h"

namespace qel::bugreport {
namespace {

std::string setting_utf8(settings::ISettingsModule& module, const wchar_t* path) {
  return root::to_narrow(module.GetPropertyOrDefault(path, L""));
}

// Community participation unless the setting says 0; no module or no value: participating.
bool community(settings::ISettingsModule* module) {
  std::int32_t value = 1;
  // A nonzero result counts as no value, so 1 is set again whatever the call left in `value`.
  if (module != nullptr && module->GetProperty(L"wzcfg://settings/Common/PropertyCommunity", value) != 0) value = 1;
  return value != 0;
}

void fill_common(MetadataBuilder builder, const std::vector<FileInfo>& files, std::uint32_t type, std::int64_t time) {
  Globals& options = Globals::Instance();
  auto& m = builder.message;
  m.set_guid(root::to_narrow(options.guid));
  m.set_version(options.version);
  m.set_os_version(rw::os_version_text());
  m.set_community(community(builder.settings));
  m.set_payload_type(static_cast<com::bexal::winqual::PayloadType>(type));
  m.set_total_size(TotalContentSize(files));
  // Whole seconds, the rest cut off: 25,000,000 ticks give 2.
  m.set_timestamp(time / kTicksPerSecond);
  // Without a module both job fields keep what the message already held.
  if (builder.settings != nullptr) {
    m.set_build_job_name(setting_utf8(*builder.settings, L"wzdef://config/common/BuildJobName"));
    m.set_build_job_url(setting_utf8(*builder.settings, L"wzdef://config/common/BuildJobUrl"));
  }
  m.set_fraction(options.fraction);
  m.set_product(options.product);
  const std::vector<std::uint8_t>& hardware_id = options.HardwareId();
  m.set_hardware_id(std::string(hardware_id.begin(), hardware_id.end()));
  m.set_force(options.force);
  // Names are appended below, so a message filled a second time would otherwise keep the earlier
  // list too.
  m.clear_file_names();
  for (const FileInfo& file : files) m.add_file_names(root::to_narrow(ArchiveEntryName(file)));
}

}  // namespace

void FillMetadata(MetadataBuilder builder, std::vector<FileInfo> files, std::uint32_t type, std::int64_t time) {
  fill_common(builder, files, type, time);
}

void FillDumpMetadata(MetadataBuilder builder, std::vector<FileInfo> files, const crashguard::DumpInfo& dump) {
  // Type and time come from the dump itself, where FillMetadata takes them from its caller.
  fill_common(builder, files, dump.kind, dump.time);
  builder.message.set_dump_description(rw::dump_description_utf8(dump.text));
}

settings::ISettingsModule* AvailableSettingsModule() {
  settings::SettingsModuleInterface accessor;
  return accessor.IsAvailable() ? accessor.Get() : nullptr;
}

}  // namespace qel::bugreport
