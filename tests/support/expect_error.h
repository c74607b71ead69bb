// The qel::exceptions::error a call throws, for tests that check its code and message.
#pragma once

#include <gtest/gtest.h>

#include "root/exceptions.h"

namespace qel::test {

template <typename Fn>
qel::exceptions::error error_of(Fn&& fn) {
  try {
    fn();
  } catch (const qel::exceptions::error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return qel::exceptions::error(0);
}

}  // namespace qel::test
