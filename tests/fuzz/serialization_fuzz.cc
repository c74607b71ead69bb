// Blobs from other processes: a type name, a NUL and the bytes. Reading never crashes, keeps
// memory bounded and fails only with the readers' own errors; a value read once writes bytes
// that read back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "root/exceptions.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"
#include "serialization/register_type.h"

namespace {

namespace ser = qel::serialization;
using blob = std::vector<std::uint8_t>;

using strings = std::tuple<std::string, std::wstring, std::vector<std::uint8_t>>;
using sequences = std::tuple<std::vector<std::wstring>, std::vector<std::byte>, std::vector<std::int32_t>>;
using optionals = std::tuple<std::optional<std::string>, std::optional<bool>, double, long double>;
using mapped = std::tuple<std::map<std::string, std::vector<std::string>>>;
using nested = std::pair<Json::Value, std::tuple<decltype(std::ignore), std::tuple<std::int64_t, std::uint16_t>>>;

blob bytes_of(const ser::IData& data) {
  const std::uint8_t* first = nullptr;
  std::size_t size = 0;
  data.GetSerializedData(first, size);
  return blob(first, first + size);
}

// The bytes that the value read from `bytes` writes.
template <typename T>
blob rewritten(const std::string& name, const blob& bytes) {
  ser::holder_ptr again = ser::GetBinSerializationModule()->CreateData(name);
  again->GetData()->SetSerializedData(bytes.data(), bytes.size());
  auto* reread = dynamic_cast<ser::data_class_t<T>*>(again->GetData());
  reread->Value();
  reread->MakeWritable();
  return bytes_of(*reread);
}

// Reads the bytes as T; writes the value into new data and reads that back.
template <typename T>
void round_trip(const std::string& name, const blob& bytes) {
  const std::shared_ptr<ser::IBinSerializationModule> module = ser::GetBinSerializationModule();
  ser::holder_ptr incoming = module->CreateData(name);
  auto* data = dynamic_cast<ser::data_class_t<T>*>(incoming->GetData());
  if (data == nullptr) std::abort();
  data->SetSerializedData(bytes.data(), bytes.size());
  try {
    data->Value();
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const std::runtime_error&) {
    return;  // the blob ends early
  }
  ser::holder_ptr copy;
  T* value = ser::make_data<T>(copy);
  *value = data->Value();
  const blob first = bytes_of(*copy->GetData());
  const blob second = rewritten<T>(name, first);
  if (second == first) return;
  // JSON text with malformed UTF-8 in member names is mended by the JSON library as it writes,
  // and the mended names may sort apart from the raw ones: one more pass must change nothing.
  if (!std::is_same_v<T, Json::Value> || rewritten<T>(name, second) != second) std::abort();
}

using reader = void (*)(const std::string&, const blob&);

const std::map<std::string, reader>& readers() {
  static const std::map<std::string, reader> table = [] {
    ser::register_type_for_run<strings, 0>();
    ser::register_type_for_run<sequences, 0>();
    ser::register_type_for_run<optionals, 0>();
    ser::register_type_for_run<mapped, 0>();
    ser::register_type_for_run<nested, 0>();
    return std::map<std::string, reader>{
        {"binary", &round_trip<std::vector<std::uint8_t>>},
        {"json", &round_trip<Json::Value>},
        {"string", &round_trip<std::string>},
        {"wstring", &round_trip<std::wstring>},
        {"bool", &round_trip<bool>},
        {"int32", &round_trip<std::int32_t>},
        {"long double", &round_trip<long double>},
        {ser::UnknownDataTypeName(), &round_trip<ser::unknown_data>},
        {ser::type_name<strings>(), &round_trip<strings>},
        {ser::type_name<sequences>(), &round_trip<sequences>},
        {ser::type_name<optionals>(), &round_trip<optionals>},
        {ser::type_name<mapped>(), &round_trip<mapped>},
        {ser::type_name<nested>(), &round_trip<nested>},
    };
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* end = data + size;
  const auto* separator = std::find(data, end, std::uint8_t{0});
  const std::string name(data, separator);
  const blob bytes(separator == end ? end : separator + 1, end);
  const auto& table = readers();
  const auto found = table.find(name);
  if (found != table.end()) {
    found->second(name, bytes);
    return 0;
  }
  // A name without a reader here: the registry gives nothing or data of a built-in kind.
  ser::GetBinSerializationModule()->CreateData(name);
  return 0;
}
