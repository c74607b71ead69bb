// The binary round trip of a data object (value to bytes, bytes into new data, new data to value)
// beside jsoncpp's parse (Json::Reader) plus write (Json::FastWriter) of the same document's JSON
// text, in the same run. Two documents: 10,000 records of a 10-40 byte string, an int64, a double
// and a 16-byte blob; and one tuple of a 1 MiB string. Beside them, the JSON round trip of the
// same data (DataToJson, Json::FastWriter text, Json::Reader, DataFromJson, value) and jsoncpp's
// parse plus write of that envelope text. The last lines give the ratios; the targets are a
// binary round trip at least 4 times as fast as jsoncpp's parse plus write, and a JSON round trip
// at most 2 times jsoncpp's time. Each case runs five times, interleaved with the others, and the
// ratios compare medians.
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "interleaved_runs.h"
#include "serialization/data_types.h"
#include "serialization/json_conversion_module.h"
#include "serialization/register_type.h"

namespace {

namespace ser = qel::serialization;

using record = std::tuple<std::string, std::int64_t, double, std::vector<std::uint8_t>>;
using document = std::vector<record>;
using document_value = std::tuple<document>;
using large_value = std::tuple<std::string>;

const document_value& records() {
  static const document_value value = [] {
    std::mt19937_64 random(42);
    document rows(10'000);
    for (record& row : rows) {
      std::string& text = std::get<0>(row);
      text.resize(10 + random() % 31);
      for (char& c : text) c = static_cast<char>('a' + random() % 26);
      std::get<1>(row) = static_cast<std::int64_t>(random());
      std::get<2>(row) = static_cast<double>(random() % 1'000'000) / 7.0;
      std::vector<std::uint8_t>& bytes = std::get<3>(row);
      bytes.resize(16);
      for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    }
    return document_value(std::move(rows));
  }();
  return value;
}

const large_value& large() {
  static const large_value value(std::string(1 << 20, 'x'));
  return value;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The JSON forms: a record as [text, number, number, [bytes...]], a string as a string.
std::string json_text_of(const document_value& value) {
  Json::Value rows(Json::arrayValue);
  for (const record& row : std::get<0>(value)) {
    Json::Value item(Json::arrayValue);
    item.append(std::get<0>(row));
    item.append(Json::Int64{std::get<1>(row)});
    item.append(std::get<2>(row));
    Json::Value bytes(Json::arrayValue);
    for (std::uint8_t b : std::get<3>(row)) bytes.append(b);
    item.append(bytes);
    rows.append(item);
  }
  Json::Value top(Json::arrayValue);
  top.append(rows);
  return Json::FastWriter().write(top);
}

std::string json_text_of(const large_value& value) {
  Json::Value top(Json::arrayValue);
  top.append(std::get<0>(value));
  return Json::FastWriter().write(top);
}

template <typename T>
void binary_round_trip(benchmark::State& state, const T& value) {
  std::size_t bytes_per_trip = 0;
  for (auto _ : state) {
    ser::SerializableData<T> source;
    source.MakeWritable() = value;
    const std::uint8_t* first = nullptr;
    std::size_t size = 0;
    source.GetSerializedData(first, size);
    ser::SerializableData<T> target;
    target.SetSerializedData(first, size);
    benchmark::DoNotOptimize(&target.Value());
    bytes_per_trip = size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_trip));
}

void jsoncpp_parse_write(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Json::Reader reader;
    Json::Value parsed;
    if (!reader.parse(text, parsed, false)) state.SkipWithError("jsoncpp could not parse the document");
    std::string written = Json::FastWriter().write(parsed);
    benchmark::DoNotOptimize(written.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A holder of the value, its type registered with both modules for the whole run.
template <typename T>
ser::holder_ptr holder_of(const T& value) {
  ser::register_type_for_run<T>();
  ser::holder_ptr holder;
  *ser::make_data<T>(holder) = value;
  return holder;
}

template <typename T>
std::string envelope_text_of(const T& value) {
  return Json::FastWriter().write(ser::GetJsonConversionModule()->DataToJson(holder_of(value)));
}

template <typename T>
void json_round_trip(benchmark::State& state, const T& value) {
  const ser::holder_ptr source = holder_of(value);
  const std::shared_ptr<ser::IJsonConversionModule> module = ser::GetJsonConversionModule();
  std::size_t bytes_per_trip = 0;
  for (auto _ : state) {
    const std::string text = Json::FastWriter().write(module->DataToJson(source));
    Json::Reader reader;
    Json::Value parsed;
    if (!reader.parse(text, parsed, false)) state.SkipWithError("the envelope did not parse");
    const ser::holder_ptr target = module->DataFromJson(parsed, true);
    const T* read = ser::data_cast<T>(target);
    if (read == nullptr) state.SkipWithError("the envelope did not convert");
    benchmark::DoNotOptimize(read);
    bytes_per_trip = text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_trip));
}

#pragma GCC diagnostic pop

void BM_BinaryRoundTripRecords(benchmark::State& state) { binary_round_trip(state, records()); }
void BM_JsoncppRecords(benchmark::State& state) {
  static const std::string text = json_text_of(records());
  jsoncpp_parse_write(state, text);
}
void BM_BinaryRoundTripLargeString(benchmark::State& state) { binary_round_trip(state, large()); }
void BM_JsoncppLargeString(benchmark::State& state) {
  static const std::string text = json_text_of(large());
  jsoncpp_parse_write(state, text);
}
void BM_JsonRoundTripRecords(benchmark::State& state) { json_round_trip(state, records()); }
void BM_JsoncppEnvelopeRecords(benchmark::State& state) {
  static const std::string text = envelope_text_of(records());
  jsoncpp_parse_write(state, text);
}
void BM_JsonRoundTripLargeString(benchmark::State& state) { json_round_trip(state, large()); }
void BM_JsoncppEnvelopeLargeString(benchmark::State& state) {
  static const std::string text = envelope_text_of(large());
  jsoncpp_parse_write(state, text);
}
BENCHMARK(BM_BinaryRoundTripRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsoncppRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BinaryRoundTripLargeString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsoncppLargeString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonRoundTripRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsoncppEnvelopeRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonRoundTripLargeString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsoncppEnvelopeLargeString)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration for the ratios printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  RecordingReporter reporter;
  if (!qel::bench::run_interleaved(argc, argv, reporter)) return 1;
  auto time_of = [&](const std::string& name) {
    const auto median = reporter.times.find(name + "_median");
    return median != reporter.times.end() ? median->second : reporter.times[name];
  };
  auto report = [&](const char* what, const std::string& ours, const std::string& theirs) {
    const double binary = time_of(ours);
    const double json = time_of(theirs);
    std::printf("%s: binary round trip %.0f us, jsoncpp parse+write %.0f us, %.1f times as fast (target >= 4)\n", what,
                binary, json, binary > 0 ? json / binary : 0.0);
  };
  auto report_json = [&](const char* what, const std::string& ours, const std::string& theirs) {
    const double json = time_of(ours);
    const double jsoncpp = time_of(theirs);
    std::printf(
        "%s: JSON round trip %.0f us, jsoncpp parse+write of its text %.0f us, %.2f times jsoncpp's time "
        "(target <= 2)\n",
        what, json, jsoncpp, jsoncpp > 0 ? json / jsoncpp : 0.0);
  };
  report("10,000 records", "BM_BinaryRoundTripRecords", "BM_JsoncppRecords");
  report("1 MiB string", "BM_BinaryRoundTripLargeString", "BM_JsoncppLargeString");
  report_json("10,000 records", "BM_JsonRoundTripRecords", "BM_JsoncppEnvelopeRecords");
  report_json("1 MiB string", "BM_JsonRoundTripLargeString", "BM_JsoncppEnvelopeLargeString");
  return 0;
}
