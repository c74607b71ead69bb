// The processor clock from the registry, kept apart from perfstats.cc so that the registry
// wrapper is linked only where the clock is asked for.
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/perfstats.h"

namespace qel::perfstats::detail {

// The registry wrapper is not part of the build yet: the read fails as a missing value would.
std::uint32_t read_processor_mhz() {
  throw exceptions::error(static_cast<std::int32_t>(platform::ERROR_FILE_NOT_FOUND),
                          "The processor clock cannot be read: no registry wrapper");
}

}  // namespace qel::perfstats::detail
