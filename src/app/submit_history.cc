#include "app/submit_history.h"

namespace qel::bugreport {

PayloadSubmitStateManager::PayloadSubmitStateManager() = default;
PayloadSubmitStateManager::~PayloadSubmitStateManager() = default;
PayloadSubmitStateManager::PayloadSubmitStateManager(PayloadSubmitStateManager&&) noexcept = default;
PayloadSubmitStateManager& PayloadSubmitStateManager::operator=(PayloadSubmitStateManager&&) noexcept = default;

}  // namespace qel::bugreport
