// One pass of the host readers in the order the snapshot assembly uses, for
// the development tools (the snapshot driver and the poll benchmark).
#pragma once

#include "models.h"

namespace orvanite::devtools {

models::HostSnapshot collect_host_pass();

}  // namespace orvanite::devtools
