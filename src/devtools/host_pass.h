// One pass of the host readers in the order the snapshot assembly uses, for
// the development tools (the snapshot driver and the poll benchmark).
#pragma once

#include "models.h"
#include "platform/macos/macos.h"

namespace orvanite::devtools {

// One pass on `collector`, which keeps the readers' caches from pass to pass.
models::HostSnapshot collect_host_pass(platform::macos::Collector& collector);

}  // namespace orvanite::devtools
