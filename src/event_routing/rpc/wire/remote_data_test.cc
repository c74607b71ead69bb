/*
 * Checks the byte form, the JSON form and the exception conversion of the record chain. The binary
 * tests compare with bytes built by a Python oracle, then read them back, read over an existing
 * chain and read cut input. The conversion tests throw real nested exceptions and look at the
 * chain that results. Most comparisons go through flat lists: chain_of builds a chain from one,
 * and describe turns a chain back into one.
 */
#include "event_routing/rpc/wire/remote_data.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "event_routing/rpc/testing/oracle.h"
#include "expect_error.h"
#include "mi/known_modules.h"
#include "serialization/streams.h"

namespace qel::event_routing {
namespace {

using rpc::testing::as_vector;

// One record without its link, so that a chain can be written down as a plain list.
struct record_fields {
  std::string type;
  std::string message;
  std::int32_t code;
};

// The first entry becomes the top record. A nested record is added only when another entry
// follows, so two entries give two records, while an empty list still gives one default record.
remote_exception_data chain_of(const std::vector<record_fields>& records) {
  remote_exception_data top;
  remote_exception_data* record = &top;
  for (std::size_t i = 0; i < records.size(); ++i) {
    record->exceptionType = records[i].type;
    record->message = records[i].message;
    record->code = records[i].code;
    if (i + 1 < records.size()) {
      record->nestedException = std::make_unique<remote_exception_data>();
      record = record->nestedException.get();
    }
  }
  return top;
}

// One text "type|message|code" per record, top first: the chain's length and its contents are then
// compared in one step.
std::vector<std::string> describe(const remote_exception_data& data) {
  std::vector<std::string> out;
  for (const remote_exception_data* r = &data; r != nullptr; r = r->nestedException.get())
    out.push_back(r->exceptionType + "|" + r->message + "|" + std::to_string(r->code));
  return out;
}

// The stream is finished before the bytes are returned, as the SerializableData specialisation
// does it.
std::vector<std::uint8_t> written(const remote_exception_data& data) {
  std::vector<std::uint8_t> bytes;
  serialization::out_blob_stream stream(bytes);
  WriteRemoteExceptionData(stream, data);
  stream.finish();
  return bytes;
}

const std::vector<record_fields> kOne = {{"class std::runtime_error", "x", 0}};
// Covers a character of two UTF-8 bytes, whose length must be counted in bytes, a code other than
// 0, and a last record with empty texts and a negative code.
const std::vector<record_fields> kThree = {
    {"class qel::exceptions::error", "top \xc3\xa9", 5}, {"class std::logic_error", "middle", 0}, {"", "", -1}};

TEST(RemoteExceptionDataBinary, ChainsAreWrittenAndReadAsPythonBuildsThem) {
  const auto oracle = rpc::testing::oracle_bytes("remote");
  const std::pair<const char*, std::vector<record_fields>> cases[] = {{"one", kOne}, {"three", kThree}};
  for (const auto& [name, records] : cases) {
    SCOPED_TRACE(name);
    const remote_exception_data chain = chain_of(records);
    EXPECT_EQ(written(chain), as_vector(oracle.at(name)));
    // Reads the oracle's bytes and not the writer's own, so that an error made alike in writer and
    // reader cannot cancel out.
    const std::vector<std::uint8_t> bytes = as_vector(oracle.at(name));
    serialization::in_blob_ref_stream stream(bytes);
    remote_exception_data back;
    ReadRemoteExceptionData(stream, back);
    EXPECT_EQ(describe(back), describe(chain));
    // Nothing is left over: the reader stops right behind the closing byte 0.
    EXPECT_EQ(stream.remaining(), 0u);
  }
}

// The target's second record has to go, or the old "c|d|2" would appear below the new top record.
TEST(RemoteExceptionDataBinary, OneRecordReadIntoATwoRecordChainLeavesOne) {
  const std::vector<std::uint8_t> bytes = written(chain_of(kOne));
  remote_exception_data target = chain_of({{"a", "b", 1}, {"c", "d", 2}});
  serialization::in_blob_ref_stream stream(bytes);
  ReadRemoteExceptionData(stream, target);
  EXPECT_EQ(describe(target), (std::vector<std::string>{"class std::runtime_error|x|0"}));
}

TEST(RemoteExceptionDataBinary, ShortInputIsTheStreamsError) {
  const std::vector<std::uint8_t> whole = written(chain_of(kThree));
  // Tries every proper prefix, from no bytes at all to all but the last. That longest one holds
  // three complete records and still fails, because the reader needs the closing byte to know that
  // the chain ends.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    serialization::in_blob_ref_stream stream(cut);
    remote_exception_data target;
    EXPECT_ANY_THROW(ReadRemoteExceptionData(stream, target));
  }
}

TEST(RemoteExceptionDataBinary, CreatorMakesTheTypesDataUnderItsName) {
  const auto module = serialization::GetBinSerializationModule();
  const auto cookie = rpc::RegisterRemoteExceptionDataCreator(*module);
  const serialization::holder_ptr holder = module->CreateData("struct qel::event_routing::remote_exception_data");
  ASSERT_NE(holder->GetData(), nullptr);
  EXPECT_EQ(holder->GetData()->GetTypeName(), "struct qel::event_routing::remote_exception_data");
  auto* data = dynamic_cast<serialization::SerializableData<remote_exception_data>*>(holder->GetData());
  ASSERT_NE(data, nullptr);

  // Data fresh from the creator holds neither a value nor bytes, so both getters must fail, each
  // with its own name in the message.
  const std::string prefix = "qel::serialization::ConcreteData<struct qel::event_routing::remote_exception_data>::";
  EXPECT_STREQ(qel::test::error_of([&] { data->Value(); }).what(), (prefix + "Value: Invalid data.").c_str());
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  EXPECT_STREQ(qel::test::error_of([&] { data->GetSerializedData(bytes, size); }).what(),
               (prefix + "GetSerializedData: Invalid data.").c_str());

  // Writing through MakeWritable makes the data valid, and its bytes are then those of the plain
  // writer.
  data->MakeWritable() = chain_of(kThree);
  data->GetSerializedData(bytes, size);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), written(chain_of(kThree)));
  const std::vector<std::uint8_t> one = written(chain_of(kOne));
  // The other direction: new bytes replace the value of three records, and Value gives the single
  // record they hold.
  data->SetSerializedData(one.data(), one.size());
  EXPECT_EQ(describe(data->Value()), describe(chain_of(kOne)));
}

// The code travels as an unsigned 32-bit number in JSON: -1 becomes 2^32 - 1 = 4294967295 and must
// turn into -1 again when read.
TEST(RemoteExceptionDataJson, MinusOneIsWrittenUnsignedAndReadBack) {
  const Json::Value json = ToJson(chain_of({{"t", "m", -1}}));
  EXPECT_TRUE(json["code"].isUInt());
  EXPECT_EQ(json["code"].asUInt(), 4294967295u);
  remote_exception_data back;
  FromJson(json, back);
  EXPECT_EQ(back.code, -1);
}

// A standard exception has no code and gets 0; the framework's own keeps its 5.
TEST(RemoteExceptionDataFrom, CaughtExceptions) {
  EXPECT_EQ(describe(rpc::RemoteExceptionDataFrom(std::runtime_error("x"))),
            (std::vector<std::string>{"class std::runtime_error|x|0"}));
  EXPECT_EQ(describe(rpc::RemoteExceptionDataFrom(exceptions::error(5, "five"))),
            (std::vector<std::string>{"class qel::exceptions::error|five|5"}));
}

TEST(RemoteExceptionDataFrom, NestingIsFollowedDownTheWholeChain) {
  std::exception_ptr caught;
  try {
    try {
      try {
        throw std::logic_error("bottom");
      } catch (...) {
        std::throw_with_nested(exceptions::error(7, "middle"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("top"));
    }
  } catch (...) {
    // Holding the outermost exception is enough, as each one owns the exception nested in it.
    caught = std::current_exception();
  }
  const remote_exception_data data = rpc::RemoteExceptionDataFrom(caught);
  const std::vector<std::string> chain = describe(data);
  ASSERT_EQ(chain.size(), 3u);
  // Only the part from the first '|' on is compared: std::throw_with_nested throws a library type
  // derived from the given exception, and that type's name differs between libraries. The bottom
  // exception was thrown plainly, so its type is compared too.
  EXPECT_EQ(chain[0].substr(chain[0].find('|')), "|top|0");
  EXPECT_EQ(chain[1].substr(chain[1].find('|')), "|middle|7");
  EXPECT_EQ(chain[2], "class std::logic_error|bottom|0");
}

TEST(RemoteExceptionDataFrom, WhatIsNoStdExceptionIsDropped) {
  std::exception_ptr caught;
  try {
    try {
      // An int has no message or type to report, so the chain ends at the exception that wraps it.
      throw 42;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("top"));
    }
  } catch (...) {
    caught = std::current_exception();
  }
  const remote_exception_data data = rpc::RemoteExceptionDataFrom(caught);
  EXPECT_EQ(data.message, "top");
  EXPECT_EQ(data.nestedException, nullptr);
  // With the int on top nothing is filled in, and the record keeps its defaults: empty texts and
  // code -1, not the 0 of a converted standard exception.
  const remote_exception_data none = rpc::RemoteExceptionDataFrom(std::make_exception_ptr(42));
  EXPECT_EQ(describe(none), (std::vector<std::string>{"||-1"}));
}

}  // namespace
}  // namespace qel::event_routing
