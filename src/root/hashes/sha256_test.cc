#include "root/hashes/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/excpt.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "random_bytes.h"
#include "root/exceptions.h"
#include "root/hashes/cpu_features.h"
#include "root/hashes/padlock_hash.h"
#include "root/hashes/testing/processor_extensions.h"
#include "root/legacy/legacy_runtime.h"
#include "root/strings.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::root {
namespace {

namespace p = qel::platform;

// The one is 64 bits wide because the tests ask for bits as high as 60, where shifting an int
// would be undefined.
constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

using qel::test::random_bytes;

// The program prints the digest followed by the file name; the first 64 characters are the 32
// bytes in hex.
std::string sha256sum(const std::string& data) {
  const std::string path = qel::test::write_file(qel::test::sandbox_path("oracle.bin"), data);
  return qel::test::run_command("sha256sum " + path).substr(0, 64);
}

// Feeds the data in random pieces (or at once) through a context forced onto one transform.
std::string digest_with(detail::sha256_transform_fn* transform, const std::string& data, std::mt19937* rng) {
  detail::sha256_ctx context{};
  detail::sha256_ctx_init(context);
  // This has to follow init, which stores its own choice in the same field.
  context.transform = transform;
  for (std::size_t done = 0; done < data.size();) {
    // A random piece is 0 to 299 bytes, so it may be empty, end inside a block or span several. An
    // empty piece leaves done where it was and the loop draws again.
    const std::size_t take = rng ? std::min<std::size_t>(data.size() - done, (*rng)() % 300) : data.size();
    detail::sha256_ctx_update(context, data.data() + done, take);
    done += take;
  }
  std::uint8_t out[32];
  detail::sha256_ctx_final(context, out);
  return to_hex(out, sizeof out);
}

// Swaps the process-wide feature word and puts the old value back on leaving the scope, including
// when a failed ASSERT returns early. Without that, later tests would choose transforms from this
// test's word.
struct feature_word_scope {
  explicit feature_word_scope(std::uint64_t word) : saved(cpu_feature_word.exchange(word)) {}
  ~feature_word_scope() { cpu_feature_word.store(saved); }
  std::uint64_t saved;
};

TEST(Sha256, TransformChoiceFollowsTheFeatureWord) {
  struct row {
    std::uint64_t word;
    detail::sha256_transform_fn* expected;
  };
  // The second row shows that without bit 5 the other bits count for nothing. With bit 5, bit 18
  // wins even when the AVX2 set is complete; bits 10, 12 and 14 are needed together for AVX2; and
  // bit 41 with bit 10 gives AVX, whether or not bit 12 is set.
  const row rows[] = {
      {0, detail::sha256_blocks_generic},
      {bit(10) | bit(12) | bit(14) | bit(18), detail::sha256_blocks_generic},
      {bit(5), detail::sha256_blocks_ssse3},
      {bit(5) | bit(18) | bit(10) | bit(12) | bit(14), detail::sha256_blocks_shaext},
      {bit(5) | bit(10), detail::sha256_blocks_ssse3},
      {bit(5) | bit(10) | bit(12) | bit(14), detail::sha256_blocks_avx2},
      {bit(5) | bit(10) | bit(12) | bit(41), detail::sha256_blocks_avx},
      {bit(5) | bit(10) | bit(41), detail::sha256_blocks_avx},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.word);
    EXPECT_EQ(detail::choose_sha256_transform(r.word), r.expected);
  }
}

TEST(Sha256, DispatchWordZeroGivesGenericWithoutEngine) {
  feature_word_scope scope(0);
  detail::sha256_ctx context{};
  detail::sha256_ctx_init(context);
  EXPECT_EQ(context.transform, detail::sha256_blocks_generic);
  EXPECT_EQ(context.hardware, nullptr);
  detail::sha256_ctx_final(context, nullptr);
  EXPECT_EQ(context.transform, nullptr);
}

TEST(Sha256, EveryTransformMatchesSha256sumOnSizesAndSplits) {
  __builtin_cpu_init();
  struct variant {
    const char* name;
    detail::sha256_transform_fn* fn;
    bool supported;
  };
  const variant variants[] = {
      {"generic", detail::sha256_blocks_generic, true},
      {"ssse3", detail::sha256_blocks_ssse3, static_cast<bool>(__builtin_cpu_supports("ssse3"))},
      {"avx", detail::sha256_blocks_avx, static_cast<bool>(__builtin_cpu_supports("avx"))},
      {"avx2", detail::sha256_blocks_avx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")},
      {"shaext", detail::sha256_blocks_shaext, testing::processor_has_sha() && __builtin_cpu_supports("sse4.1")},
  };
  // The fixed seed makes the data and the splits repeat from run to run.
  std::mt19937 rng(3);
  // Padding takes at least 9 bytes, so 55 and 119 are the longest messages that end in one and two
  // blocks (119 + 9 = 128), while 56 and 64 need an extra block.
  for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 128, 1000, 70000}) {
    const std::string data = random_bytes(rng, size);
    const std::string expected = sha256sum(data);
    for (const auto& v : variants) {
      // Running a variant the processor lacks would stop the test program with an illegal
      // instruction.
      if (!v.supported) continue;
      SCOPED_TRACE(std::string(v.name) + " size=" + std::to_string(size));
      EXPECT_EQ(digest_with(v.fn, data, nullptr), expected);
      EXPECT_EQ(digest_with(v.fn, data, &rng), expected);
    }
  }
}

TEST(Sha256, HasherLifecycleAndDigestHolder) {
  sha256 hasher;
  EXPECT_EQ(hasher.size(), 32u);
  hasher.init();
  hasher.update("abc", 3);
  hasher.update("", 0);
  // final writes 32 bytes through a bare pointer, so the holder must have its full size
  // beforehand.
  digest result(hasher.size());
  hasher.final(result.bytes().data());
  EXPECT_EQ(to_hex(result.data().data(), 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  hasher.init();  // a new message after final
  hasher.final(result.bytes().data());
  EXPECT_EQ(to_hex(result.data().data(), 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A default digest holds zero bytes, which is the state data() refuses.
  try {
    (void)digest().data();
    FAIL() << "an empty digest must throw";
  } catch (const qel::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "The digest is not initialized!");
  }
}

// A simulated PadLock engine: the software transform in the engine's place. The complete-message
// form hashes every whole block it is given and then reads the byte after them, as the engine
// does, which faults on the guard page.
int g_engine_calls = 0;
void simulated_blocks(std::uint32_t, void* state, const void* data, std::size_t blocks) {
  ++g_engine_calls;
  detail::sha256_blocks_generic(static_cast<std::uint32_t*>(state), data, blocks);
}
// total counts bytes, not blocks, and the division drops a partial block. The volatile read keeps
// the touch of the last byte from being optimised away, since its value is unused.
void simulated_message(std::uint32_t, void* state, const void* data, std::size_t total) {
  ++g_engine_calls;
  detail::sha256_blocks_generic(static_cast<std::uint32_t*>(state), data, total / 64);
  const volatile auto* bytes = static_cast<const volatile std::uint8_t*>(data);
  (void)bytes[total - 1];
}
const detail::padlock_engine kSimulated{simulated_blocks, simulated_message};

// Installs the simulated engine for one test and removes it afterwards, so other tests do not find
// it. The engine is passed by address, which stays valid because kSimulated has static storage.
struct padlock_fixture {
  padlock_fixture() {
    init_runtime(true);
    detail::set_padlock_engine(&kSimulated);
    g_engine_calls = 0;
  }
  ~padlock_fixture() { detail::set_padlock_engine(nullptr); }
};

TEST(PadlockHash, GuardPageModeTakesWholeChunksAndLongRuns) {
  padlock_fixture fixture;
  feature_word_scope scope(bit(28));
  detail::padlock_hash_ctx* context = detail::padlock_hash_create(64, 32);
  ASSERT_NE(context, nullptr);
  // A chunk is 256 blocks of 64 bytes; the reservation is 4096 bytes larger, which leaves room for
  // the guard page behind it.
  EXPECT_EQ(context->chunk, 16384u);
  EXPECT_EQ(context->reserved, 20480u);
  std::mt19937 rng(5);
  const std::string data = random_bytes(rng, 272 * 64);
  struct row {
    std::uint64_t blocks;
    std::uint64_t hashed;
  };
  // 271 blocks are one chunk of 256 plus 15, and those last 15 are left unhashed; 272 leaves 16,
  // which are taken. Alone, 15 blocks give 0 and 16 give 1024 bytes, so a remainder below 16
  // blocks is the caller's to finish.
  for (const row r : {row{271, 16384}, row{272, 272 * 64}, row{15, 0}, row{16, 1024}}) {
    SCOPED_TRACE(r.blocks);
    std::uint32_t engine_state[8], software_state[8];
    std::memcpy(engine_state, detail::sha256_initial_state, 32);
    std::memcpy(software_state, detail::sha256_initial_state, 32);
    const std::uint64_t hashed =
        detail::padlock_hash_blocks(context, reinterpret_cast<std::uint8_t*>(engine_state),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), r.blocks);
    EXPECT_EQ(hashed, r.hashed);
    // Software hashes just the bytes the engine reported, so the states must agree even when it
    // stopped early. For 15 blocks both stay at the initial state.
    detail::sha256_blocks_generic(software_state, data.data(), hashed / 64);
    EXPECT_EQ(0, std::memcmp(engine_state, software_state, 32));
  }
  detail::padlock_hash_release(context);
}

TEST(PadlockHash, DigestsWithTheEngineEqualSoftware) {
  padlock_fixture fixture;
  std::mt19937 rng(9);
  const std::string data = random_bytes(rng, 50000);
  const std::string expected = sha256sum(data);
  // Both words carry bit 28; the second adds bit 60, so the digest is checked with and without it.
  for (const std::uint64_t word : {bit(28), bit(28) | bit(60)}) {
    SCOPED_TRACE(word);
    feature_word_scope scope(word);
    g_engine_calls = 0;
    detail::sha256_ctx context{};
    detail::sha256_ctx_init(context);
    ASSERT_NE(context.hardware, nullptr);
    for (std::size_t done = 0; done < data.size();) {
      const std::size_t take = std::min<std::size_t>(data.size() - done, rng() % 20000);
      detail::sha256_ctx_update(context, data.data() + done, take);
      done += take;
    }
    std::uint8_t out[32];
    detail::sha256_ctx_final(context, out);
    EXPECT_EQ(context.hardware, nullptr);
    EXPECT_EQ(to_hex(out, 32), expected);
    // A silent fall back to software would give the same digest, so only the call count shows that
    // the engine took part.
    EXPECT_GT(g_engine_calls, 0);
  }
}

// Counts what hash_file feeds, and hashes it too.
class counting_hasher : public detail::basic_hash {
 public:
  void init() override {
    inner_.init();
    // Clearing here means the list covers one message, starting from the init that hash_file
    // makes.
    updates.clear();
  }
  void update(const void* data, std::uint64_t size) override {
    updates.push_back(size);
    inner_.update(data, size);
  }
  void final(std::uint8_t* out) override { inner_.final(out); }
  std::uint64_t size() const override { return 32; }
  std::vector<std::uint64_t> updates;

 private:
  sha256 inner_;
};

p::HANDLE open_for_read(const std::string& path) {
  return p::CreateFileW(to_wide(path).c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING, 0,
                        nullptr);
}

TEST(HashFile, FeedsThirtyTwoMebibyteViews) {
  constexpr std::size_t kView = 32u << 20;
  struct row {
    std::size_t size;
    std::vector<std::uint64_t> updates;
  };
  // An empty file gives no update at all, a file of exactly one view gives no empty second one,
  // and one byte more gives a second view of size 1.
  const row rows[] = {{0, {}}, {kView, {kView}}, {kView + 1, {kView, 1}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    std::string data(r.size, '\0');
    // Each page begins with its index modulo 256, so neighbouring pages differ and mixing them up
    // would alter the digest.
    for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
    const std::string path = qel::test::write_file(qel::test::sandbox_path("f.bin"), data);
    const std::string expected = qel::test::run_command("sha256sum " + path).substr(0, 64);
    p::HANDLE file = open_for_read(path);
    ASSERT_NE(file, p::INVALID_HANDLE_VALUE);
    counting_hasher hasher;
    std::uint8_t out[32];
    hash_file(hasher, file, out);
    EXPECT_EQ(hasher.updates, r.updates);
    EXPECT_EQ(to_hex(out, 32), expected);
    EXPECT_TRUE(p::CloseHandle(file));  // still the caller's
  }
}

// The mapped views of a file, from the process's own memory map.
std::size_t mappings_of(const std::string& path) {
  std::size_t count = 0;
  std::string line;
  // The path is absolute, so the space before it ties the match to the whole path field and not to
  // the tail of a longer path.
  for (std::istringstream maps(qel::test::read_file("/proc/self/maps")); std::getline(maps, line);)
    if (line.ends_with(" " + path)) ++count;
  return count;
}

TEST(HashFile, FileThatShrinksWhileHashedFailsWithInPageErrorAndLeavesNoMapping) {
  // The memory map lists resolved paths, so a symbolic link in the sandbox path would keep
  // mappings_of from finding the file.
  const std::string path = std::filesystem::canonical(
      qel::test::write_file(qel::test::sandbox_path("shrink.bin"), std::string(1 << 20, 'x')));
  p::HANDLE file = open_for_read(path);
  ASSERT_NE(file, p::INVALID_HANDLE_VALUE);
  // The hasher truncates the file under the mapping before the first view is read.
  class truncating_hasher : public detail::basic_hash {
   public:
    explicit truncating_hasher(std::string path) : path_(std::move(path)) {}
    void init() override {}
    void update(const void* data, std::uint64_t size) override {
      // Counted before the read below, because the fault leaves this function by an exception.
      mapped_during_read = mappings_of(path_);
      ::truncate(path_.c_str(), 0);
      // With the file cut to zero length, no page of the view has data behind it, so touching the
      // last byte faults. volatile keeps the otherwise unused read.
      const volatile auto* bytes = static_cast<const volatile std::uint8_t*>(data);
      (void)bytes[size - 1];
    }
    void final(std::uint8_t*) override {}
    std::uint64_t size() const override { return 32; }
    std::size_t mapped_during_read = 0;

   private:
    std::string path_;
  };
  truncating_hasher hasher(path);
  std::uint8_t out[32];
  try {
    hash_file(hasher, file, out);
    ADD_FAILURE() << "nothing thrown";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0xC0000006u);
  }
  // One mapping seen during the read proves that the counter recognises this file, which gives the
  // zero after the failure its meaning.
  EXPECT_EQ(hasher.mapped_during_read, 1u);
  EXPECT_EQ(mappings_of(path), 0u);
  EXPECT_TRUE(p::CloseHandle(file));
}

}  // namespace
}  // namespace qel::root
