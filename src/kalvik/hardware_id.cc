/*
 * Builds a machine identifier from disk and firmware serials and keeps it for the life of the
 * process. GetHardwareId goes to the one static cache object, which under its lock asks the
 * sources for the disk number, the disk serials and the SMBIOS facts and hands them to
 * compute_hardware_id for the digests. A result is kept only if at least one digest had input;
 * otherwise the next call asks the sources again.
 */
#include "kalvik/hardware_id.h"

#include <cstring>

#include "platform/synchapi.h"
#include "root/hashes/md5.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

HardwareIdSources default_hardware_id_sources() {
  return {[](std::uint32_t& number) { return GetSystemDiskNumber(number); }, ReadDiskSerials, ReadSmbiosSerials};
}

// The process's one result, guarded for the whole computation.
class HardwareIdCache {
 public:
  HardwareIdCache() : sources_(default_hardware_id_sources()) {
    p::InitializeCriticalSectionAndSpinCount(&lock_, 4000);
  }
  ~HardwareIdCache() { p::DeleteCriticalSection(&lock_); }
  HardwareIdCache(const HardwareIdCache&) = delete;
  HardwareIdCache& operator=(const HardwareIdCache&) = delete;

  // The lock stays held through compute(), so threads arriving during the first computation wait
  // and then copy the same result.
  void get(std::uint8_t* id16, std::uint8_t* id32) {
    p::EnterCriticalSection(&lock_);
    try {
      if (!computed_) compute();
    } catch (...) {
      // The lock has no guard object, so a source that throws must pass through here; otherwise
      // other threads would block on the lock for good.
      p::LeaveCriticalSection(&lock_);
      throw;
    }
    if (id32 != nullptr) std::memcpy(id32, id32_.data(), id32_.size());
    if (id16 != nullptr) std::memcpy(id16, id16_.data(), id16_.size());
    p::LeaveCriticalSection(&lock_);
  }

  void set_sources(HardwareIdSources sources) {
    p::EnterCriticalSection(&lock_);
    const HardwareIdSources defaults = default_hardware_id_sources();
    sources_.system_disk_number = sources.system_disk_number ? sources.system_disk_number : defaults.system_disk_number;
    sources_.disk_serials = sources.disk_serials ? sources.disk_serials : defaults.disk_serials;
    sources_.smbios_serials = sources.smbios_serials ? sources.smbios_serials : defaults.smbios_serials;
    computed_ = false;
    p::LeaveCriticalSection(&lock_);
  }

 private:
  void compute() {
    std::uint32_t disk = 0;
    // Falls back to disk 0, also discarding anything the source wrote before it failed.
    if (sources_.system_disk_number(disk) != 0) disk = 0;
    const std::string majority = GetDiskMajoritySerial(sources_.disk_serials(disk));
    SmbiosSerials smbios;
    sources_.smbios_serials(smbios);
    const HardwareId id = compute_hardware_id(majority, smbios);
    id32_ = id.id32;
    id16_ = id.id16;
    computed_ = id.has_digest;
  }

  p::CRITICAL_SECTION lock_;
  bool computed_ = false;
  std::array<std::uint8_t, 16> id16_{};
  std::array<std::uint8_t, 32> id32_{};
  HardwareIdSources sources_;
};

HardwareIdCache cache;  // built by a static initialiser before main

// Feeds non-empty texts; counts whether anything was fed.
struct digest {
  root::md5 context;
  bool fed = false;
  digest() { root::md5::init(context); }
  void text(const std::string& value) {
    if (value.empty()) return;
    root::md5::update(context, value.data(), value.size());
    fed = true;
  }
  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& value) {
    root::md5::update(context, value.data(), N);
    fed = true;
  }
  void finish_into(std::uint8_t* out) {
    // Without input the target is left untouched and keeps its zeros, instead of receiving the MD5
    // of an empty message.
    if (fed) root::md5::final(context, out);
  }
};

}  // namespace

HardwareId compute_hardware_id(const std::string& disk_majority_serial, const SmbiosSerials& s) {
  HardwareId id;
  digest disk;
  disk.text(disk_majority_serial);
  disk.finish_into(id.id32.data());
  digest firmware;
  // The order is part of the identifier: texts run together without separators, so moving a field
  // changes the digest of machines that report it.
  for (const std::string* text :
       {&s.system_serial, &s.board_serial, &s.board_tag, &s.enclosure_serial, &s.enclosure_tag, &s.processor_serial,
        &s.processor_tag, &s.memory_part_numbers, &s.memory_serials, &s.memory_tags, &s.battery_serial,
        &s.power_supply_part_number, &s.power_supply_serial, &s.power_supply_tag})
    firmware.text(*text);
  // These 24 bytes count as input even when all are zero, so status 0 alone makes has_digest true.
  if (s.status == 0) {
    firmware.bytes(s.system_uuid);
    firmware.bytes(s.processor_id);
  }
  firmware.finish_into(id.id32.data() + 16);
  root::md5 whole;
  root::md5::init(whole);
  // Runs even without input: id16 is then the MD5 of 32 zero bytes, not zeros.
  root::md5::update(whole, id.id32.data(), id.id32.size());
  root::md5::final(whole, id.id16.data());
  id.has_digest = disk.fed || firmware.fed;
  return id;
}

std::uint32_t GetHardwareId(std::uint32_t, std::uint8_t* id16, std::uint8_t* id32) {
  cache.get(id16, id32);
  return 0;
}

#if QEL_TEST_HOOKS
namespace testing {

void set_hardware_id_sources(HardwareIdSources sources) { cache.set_sources(std::move(sources)); }

void restore_hardware_id_sources() { cache.set_sources({}); }

}  // namespace testing
#endif  // QEL_TEST_HOOKS

}  // namespace qel::kalvik
