// The metadata message that describes a payload to the service.
#pragma once

#include <cstdint>
#include <vector>

#include "WinQual.pb.h"
#include "app/payload.h"
#include "crashguard/dump_finder.h"
#include "settings/settings_interface.h"

namespace qel::bugreport {

// What fills a metadata message: the settings module when it is available (null otherwise) and
// the message.
struct MetadataBuilder {
  settings::ISettingsModule* settings = nullptr;
  com::bexal::winqual::RwWinQualMetadata& message;
};

// The fields every payload sends, with `type` as the payload type and `time` (100-ns ticks
// since 1970) as the timestamp in whole seconds.
void FillMetadata(MetadataBuilder builder, std::vector<FileInfo> files, std::uint32_t type, std::int64_t time);
// The same for a dump: the description's text, kind and time.
void FillDumpMetadata(MetadataBuilder builder, std::vector<FileInfo> files, const crashguard::DumpInfo& dump);

// The settings module, made available on first use; null when it is not there.
settings::ISettingsModule* AvailableSettingsModule();

}  // namespace qel::bugreport
