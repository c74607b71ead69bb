// Crash dumps as payloads: one per dump file the crash guard's dump finder lists, with the rules
// for when a dump may be sent, which dumps go after the attempt, and the content filter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/payload.h"
#include "crashguard/dump_finder.h"

namespace qel::bugreport {

class DumpPayload final : public Payload {
 public:
  // The finder is not owned; it deletes the dump.
  DumpPayload(const crashguard::DumpFinder& finder, const crashguard::DumpEntry& entry);

  std::uint32_t TypeId() const override { return 1; }
  // The kind (1, 2, 3 and 4 give themselves), any other 0.
  std::uint32_t SubType() const override;
  void Timestamp(std::int64_t& time) const override { time = dump_.time; }
  std::wstring Name() const override { return path_; }
  std::int32_t MaxFailures() const override { return 3; }
  bool Submit() override;
  PayloadReadiness CheckReadiness(bool force) override;
  void AfterSubmit() override;
  // Keeps only the files that hold the `contentfilter` option's bytes.
  void PrepareContents() override;
  // Deletes the dump (user dumps only) and its ".status" companion; the argument is not used.
  void Delete(const FileInfo& file) override;
  // The dump changed while the upload read it, or is still held open for writing (see
  // PayloadFile::ChangedWhileRead).
  bool ChangedWhileSent() const override;

  // Older than 14 days, or older than the running program's file.
  bool IsTooOld() const;

 private:
  const crashguard::DumpFinder* finder_;
  std::wstring path_;
  std::uint32_t kind_;
  std::int64_t time_;
  crashguard::DumpInfo dump_;  // carries the kind only
};

// One payload per dump, newest first: the user dumps of the finder's folder matching `masks`
// (empty: the finder's own), and the system's kernel dumps for the products that have them. A
// dump written within 5 seconds of now may still be being written and is left for a later run.
std::vector<std::unique_ptr<Payload>> CreateDumpPayloads(const crashguard::DumpFinder& finder,
                                                         const std::wstring& masks);

// Whether the system's kernel dumps belong to the product's dumps.
bool ProductSendsKernelDumps(std::int32_t product);

// Byte limits of the settings, given in MiB: computed in 64 bits with saturation; a value that
// is negative or cannot be read gives the default.
std::int64_t DumpSizeToDeleteImmediately();  // default 5 MiB
std::int64_t MaxDumpSizeToRetry();           // default 1 GiB

}  // namespace qel::bugreport
