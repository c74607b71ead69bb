// Lists of registration cookies: a list releases its cookies newest first, one at a time and
// never under its lock, so a cookie's action may use the same list.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "root/critical_section.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::tasklib {

class registrations {
 public:
  registrations() = default;
  registrations(const registrations&) = delete;
  registrations& operator=(const registrations&) = delete;
  virtual ~registrations();

  // An empty cookie is ignored.
  void add(std::shared_ptr<keep_registered> cookie);
  // Releases every cookie, newest first.
  void clear();
  // The number of cookies held.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  mutable threading::critical_section lock_;
  std::vector<std::shared_ptr<keep_registered>> cookies_;
};

// One cookie for a group of registrations: releasing it releases them, newest first.
class keep_registered_container final : public mi::Exportable<keep_registered>, public registrations {
 public:
  explicit keep_registered_container(std::vector<std::shared_ptr<keep_registered>> cookies);
  ~keep_registered_container() override;
};

}  // namespace qel::tasklib
