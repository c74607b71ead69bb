#include "app/globals.h"

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"

namespace qel::bugreport {

Globals& Globals::Instance() {
  using singleton =
      lifetime::basic_singleton<Globals, lifetime::const_longevity_traits<lifetime::longevity::application_options>>;
  return singleton::instance();
}

namespace testing {
void reset_globals() { Globals::Instance() = Globals{}; }
}  // namespace testing

}  // namespace qel::bugreport
