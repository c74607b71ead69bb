// Data objects: one typed value kept as the value and as its bytes, each produced from the other
// lazily, at most once, under the object's lock; and the shared holder they travel in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mi/interfaces.h"
#include "root/critical_section.h"
#include "root/exceptions.h"
#include "serialization/type_text.h"

namespace qel::serialization {

class IData : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IData>) const { return 3; }
  // The key under which the type's creator is registered.
  virtual std::string GetTypeName() const = 0;
  virtual bool IsSerializable() const = 0;
  // The bytes, written from the value on first use; `data` is never null.
  virtual void GetSerializedData(const std::uint8_t*& data, std::size_t& size) const = 0;
  // Replaces the bytes; the value becomes stale.
  virtual void SetSerializedData(const std::uint8_t* data, std::size_t size) = 0;
};

class IDataHolder : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IDataHolder>) const { return 1; }
  // May be null.
  virtual IData* GetData() const = 0;
};

using holder_ptr = std::shared_ptr<IDataHolder>;
using const_holder_ptr = std::shared_ptr<const IDataHolder>;

namespace state_bits {
inline constexpr std::uint32_t value_valid = 1;
inline constexpr std::uint32_t bytes_valid = 2;
}  // namespace state_bits

namespace detail {
// "qel::serialization::<class><R>::<operation>: <what>", R closed by ">" (" >" after a '>').
std::string data_message(const char* class_prefix, const std::string& rendering, const char* rest);
const std::uint8_t* empty_blob_address();
}  // namespace detail

template <typename T>
class ConcreteData : public mi::Exportable<IData> {
 public:
  using value_type = T;

  bool IsSerializable() const override { return true; }

  void GetSerializedData(const std::uint8_t*& data, std::size_t& size) const override {
    if (!has_any()) fail("::GetSerializedData: Invalid data.");
    if ((state_.load(std::memory_order_acquire) & state_bits::bytes_valid) == 0) {
      if (!IsSerializable()) fail("::GetSerializedData: Not a serializeable data.");
      std::lock_guard guard(lock_);
      if ((state_.load(std::memory_order_acquire) & state_bits::bytes_valid) == 0) {
        std::vector<std::uint8_t> bytes;
        Serialize(value_, bytes);
        bytes_ = std::move(bytes);
        state_.fetch_or(state_bits::bytes_valid, std::memory_order_acq_rel);
      }
    }
    data = bytes_.empty() ? detail::empty_blob_address() : bytes_.data();
    size = bytes_.size();
  }

  void SetSerializedData(const std::uint8_t* data, std::size_t size) override {
    bytes_.assign(data, data + size);
    state_.exchange(state_bits::bytes_valid, std::memory_order_acq_rel);
  }

  // The value, read from the bytes on first use.
  T& Value() const {
    if (!has_any()) fail("::Value: Invalid data.");
    if ((state_.load(std::memory_order_acquire) & state_bits::value_valid) == 0) {
      std::lock_guard guard(lock_);
      if ((state_.load(std::memory_order_acquire) & state_bits::value_valid) == 0) {
        // Into a fresh value, so that a failing conversion leaves the old one as it was.
        T value{};
        Deserialize(value, bytes_);
        value_ = std::move(value);
        state_.fetch_or(state_bits::value_valid, std::memory_order_acq_rel);
      }
    }
    return value_;
  }

  // The producer's step before it writes the value: the value reflects the bytes, and the bytes
  // will be written again from the changed value.
  T& MakeWritable() {
    if (state_.load(std::memory_order_acquire) == state_bits::bytes_valid) Value();
    state_.exchange(state_bits::value_valid, std::memory_order_acq_rel);
    return value_;
  }

  std::uint32_t state() const { return state_.load(std::memory_order_acquire); }

  virtual void Serialize(const T& value, std::vector<std::uint8_t>& bytes) const = 0;
  virtual void Deserialize(T& value, const std::vector<std::uint8_t>& bytes) const = 0;

 private:
  bool has_any() const {
    return (state_.load(std::memory_order_acquire) & (state_bits::value_valid | state_bits::bytes_valid)) != 0;
  }
  [[noreturn]] static void fail(const char* rest) {
    throw exceptions::error(detail::data_message("qel::serialization::ConcreteData<", type_name<T>(), rest));
  }

  mutable threading::critical_section lock_;
  mutable std::atomic<std::uint32_t> state_{0};
  mutable T value_{};
  mutable std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::serialization
