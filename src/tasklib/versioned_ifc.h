// The base of every interface of the task library: objects tell by a 16-byte interface id which
// interfaces they offer, so that a caller built against newer headers can ask an older object
// (or one supplied by another module) and do without what it lacks.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel::tasklib {

// An interface id in the usual GUID layout; two ids are equal when both 64-bit halves are.
struct interface_id {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];

  friend bool operator==(const interface_id& a, const interface_id& b) noexcept {
    std::uint64_t wa[2], wb[2];
    std::memcpy(wa, &a, sizeof wa);
    std::memcpy(wb, &b, sizeof wb);
    return wa[0] == wb[0] && wa[1] == wb[1];
  }
};
static_assert(sizeof(interface_id) == 16);

// Slots: 0 destructor, 1 query_interface.
class versioned_ifc {
 public:
  // {EC9BB7D0-2887-4058-AF2E-C25F84CE78D8}
  static constexpr interface_id id{0xEC9BB7D0, 0x2887, 0x4058, {0xAF, 0x2E, 0xC2, 0x5F, 0x84, 0xCE, 0x78, 0xD8}};

  virtual ~versioned_ifc() = default;
  // The object's address as the interface `iid` names, or null when it does not offer it.
  virtual void* query_interface(const interface_id& iid) = 0;
};

// The object as interface I (which names its id as I::id), or null.
template <typename I>
I* query(versioned_ifc* object) {
  return object == nullptr ? nullptr : static_cast<I*>(object->query_interface(I::id));
}

}  // namespace qel::tasklib
