// Test support: while a diagnostic_recorder lives, the diagnostics the library raises
// (0x60AA0004) and its dump requests (0x60AA0006) are recorded, whatever thread raises them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/winnt.h"

namespace qel::tasklib::testing {

// Collects raised diagnostics through a vectored exception handler into one static record. The
// handler is a plain function with no object to refer to, so all recorders share that record and a
// mutex guards it. Constructing a recorder empties the record, so two should not overlap;
// destroying one only removes the handler.
class diagnostic_recorder {
 public:
  diagnostic_recorder() {
    std::lock_guard guard(state().lock);
    state().causes.clear();
    state().dumps = 0;
    // The record is emptied before the handler is registered, so nothing it catches is wiped. The
    // 1 puts it ahead of handlers registered earlier.
    handler_ = platform::AddVectoredExceptionHandler(1, &record);
  }
  ~diagnostic_recorder() { platform::RemoveVectoredExceptionHandler(handler_); }
  diagnostic_recorder(const diagnostic_recorder&) = delete;
  diagnostic_recorder& operator=(const diagnostic_recorder&) = delete;

  std::vector<std::string> causes() const {
    std::lock_guard guard(state().lock);
    return state().causes;
  }
  int dump_requests() const {
    std::lock_guard guard(state().lock);
    return state().dumps;
  }

 private:
  struct recorded {
    std::mutex lock;
    std::vector<std::string> causes;
    int dumps = 0;
  };
  static recorded& state() {
    static recorded instance;
    return instance;
  }
  static platform::LONG record(platform::EXCEPTION_POINTERS* pointers) {
    const platform::EXCEPTION_RECORD& r = *pointers->ExceptionRecord;
    std::lock_guard guard(state().lock);
    // The first parameter is the text's length and the second its address, so no terminator is
    // needed; the text is copied.
    if (r.ExceptionCode == 0x60AA0004 && r.NumberParameters >= 2 && r.ExceptionInformation[1] != 0)
      state().causes.emplace_back(reinterpret_cast<const char*>(r.ExceptionInformation[1]),
                                  static_cast<std::size_t>(r.ExceptionInformation[0]));
    if (r.ExceptionCode == 0x60AA0006) ++state().dumps;
    return platform::EXCEPTION_CONTINUE_EXECUTION;
  }

  void* handler_ = nullptr;
};

}  // namespace qel::tasklib::testing
