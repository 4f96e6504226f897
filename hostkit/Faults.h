// Internal to hostkit: the fault registry that every service consults.
#pragma once

#include "hostkit/Hostkit.h"

namespace hostkit::detail {

// Counts one call of the service. Returns true when an armed fault fires for
// this call; then *value holds the armed value.
bool countCall(Service service, int32_t* value);

}  // namespace hostkit::detail
