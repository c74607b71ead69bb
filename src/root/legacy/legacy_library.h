// The older layer's library part: its reference count, its counted initialisation, the global
// lock object, the window defaults of the block-cached file object and the configuration
// strings. Functions return a Windows error code (0 for success) and never throw.
//
// Stopped -> (first AddRefLibrary(1)) started -> (first Initialize) initialised -> (last
// Uninitialize) started -> (last AddRefLibrary(0)) stopped. References are taken and released
// from one thread at a time; Initialize and Uninitialize are serialised by the library lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/synchapi.h"

namespace qel::root {

// A lock behind a small interface: Lock and Unlock answer 160 when there is no critical
// section, else 0.
class CLock {
 public:
  virtual std::uint32_t Lock() = 0;
  virtual std::uint32_t Unlock() = 0;
  virtual ~CLock() = default;
};

class CLockCS final : public CLock {
 public:
  // An allocation failure leaves the object without a critical section.
  CLockCS();
  CLockCS(const CLockCS&) = delete;
  CLockCS& operator=(const CLockCS&) = delete;
  std::uint32_t Lock() override;
  std::uint32_t Unlock() override;
  ~CLockCS() override;

 private:
  [[maybe_unused]] std::int32_t counter_ = 1;  // kept for the object's layout; never read
  platform::CRITICAL_SECTION* section_;
};

// Mode 1 adds a reference (starting the library on the first), 0 releases one (stopping it on
// the last); other modes do nothing.
std::uint32_t AddRefLibrary(int mode);
// Starts the library when needed (taking a reference of its own) and initialises it once;
// nested calls only count.
std::uint32_t Initialize();
// Undoes one Initialize.
std::uint32_t Uninitialize();

// Window defaults of the block-cached file object: 393,216,000 and 32 MiB until the first
// start-up, then 6,000 and 2 allocation granules (the capacity at most 3 GiB).
std::uint64_t default_window_capacity();
std::uint64_t window_budget();

// The configuration strings; empty until resolved, freed with the last library reference.
struct legacy_configuration {
  std::wstring product_key, oem_name, temp_folder, temp_base, program_folder, data_folder, settings_file,
      windows_folder, journal_folder, log_folder, report_folder, licence_file, certificate_file, chest_folder,
      moved_folder, firewall_folder;
  std::string journal_folder_utf8;
};
// Null while the library is stopped.
legacy_configuration* library_configuration();

namespace detail {
int library_references();
int library_initializations();
bool library_started();
// The global lock object of an initialised library (null otherwise).
CLock* global_lock();
}  // namespace detail

}  // namespace qel::root
