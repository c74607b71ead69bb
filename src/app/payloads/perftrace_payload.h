// Performance traces: each "*.etl" file the product leaves in its log folders becomes one
// payload named after the trace's base name; the files sharing that base name are gathered only
// once the service has asked for the body and are deleted after a final outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/payload.h"

namespace qel::bugreport {

class PerfTracePayload final : public Payload {
 public:
  PerfTracePayload(std::wstring base_name, std::int64_t creation_time);

  std::uint32_t TypeId() const override { return 5; }
  std::uint32_t SubType() const override { return 199; }
  void Timestamp(std::int64_t& time) const override { time = created; }
  std::wstring Name() const override { return baseName; }
  std::int32_t MaxFailures() const override { return 10; }
  bool Submit() override;
  // The history judged with a retry interval of 30 minutes.
  PayloadReadiness CheckReadiness(bool force) override;
  // Adds every file named "<base name>.*" of the log folders: kind 5 for a name ending in ".etl"
  // (exact case), else 6, each deleted after a final outcome.
  void PrepareContents() override;

  std::int64_t created;  // 100-ns ticks since 1970
  std::wstring baseName;
};

// The trace's file name without folder and without `extension` when `path` ends with it (exact
// case); blanks and tabs around the path and one pair of double quotes are removed first, as is
// one trailing separator. Empty otherwise.
std::wstring GetTraceBaseName(const std::wstring& path, const std::wstring& extension);

// One payload per "*.etl" file of the log folders (recursive unless "no-recurse"), in listing
// order; names whose ".etl" differs in case give none.
std::vector<std::unique_ptr<PerfTracePayload>> CreatePerfTracePayloads();

}  // namespace qel::bugreport
