/*
 * Sequentially consistent exchanges on compiler atomics, each returning the value the target held
 * before.
 */
#include "platform/interlockedapi.h"

namespace qel::platform {
namespace {

template <typename T>
T compare_exchange(T volatile* target, T exchange, T comparand) {
  // False asks for the strong form: a spurious failure would return the comparand and look like
  // success. With 5 in the target and comparand 3, 5 is returned and stays.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;  // on failure it now holds the value that was there
}

}  // namespace

LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange, LONGLONG comparand) {
  return compare_exchange(target, exchange, comparand);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
  return compare_exchange(target, exchange, comparand);
}
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

}  // namespace qel::platform
