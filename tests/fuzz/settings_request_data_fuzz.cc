// Settings request and reply data from another process: a type name, a NUL and the bytes. The
// readers of the eight structures never crash, reserve no more than the bytes allow and fail only
// with their own errors; a value read once writes bytes that read back to the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "root/exceptions.h"
#include "serialization/data_types.h"
#include "serialization/type_text.h"
#include "settings/messages/settings_request_data.h"

namespace {

namespace ser = qel::serialization;
namespace set = qel::settings;
using blob = std::vector<std::uint8_t>;

template <typename T>
void round_trip(const blob& bytes) {
  const ser::SerializableData<T> data;
  T value{};
  try {
    data.Deserialize(value, bytes);
  } catch (const qel::exceptions::error&) {
    return;  // a count beyond the data
  } catch (const std::runtime_error&) {
    return;  // the data ends early
  }
  blob written;
  data.Serialize(value, written);
  T again{};
  data.Deserialize(again, written);
  if (!(again == value)) std::abort();
}

using reader = void (*)(const blob&);

template <typename T>
std::pair<const std::string, reader> entry() {
  return {ser::type_name<T>(), &round_trip<T>};
}

const std::map<std::string, reader>& readers() {
  static const std::map<std::string, reader> table = {
      entry<set::GetPropertyOrDefaultInput>(),
      entry<set::GetPropertyOrDefaultInt32Output>(),
      entry<set::GetPropertyOrDefaultInt64Output>(),
      entry<set::GetPropertyOrDefaultStringOutput>(),
      entry<set::GetPropertyOrDefaultStringVectorOutput>(),
      entry<set::GetPropertyOrDefaultBlobOutput>(),
      entry<set::EnumeratePropertiesInput>(),
      entry<set::EnumeratePropertiesOutput>(),
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* end = data + size;
  const auto* separator = std::find(data, end, std::uint8_t{0});
  const std::string name(data, separator);
  const blob bytes(separator == end ? end : separator + 1, end);
  const auto found = readers().find(name);
  if (found != readers().end()) found->second(bytes);
  return 0;
}
