#include "devtools/host_pass.h"

#include "platform/macos/macos.h"

namespace orvanite::devtools {

namespace mac = orvanite::platform::macos;

models::HostSnapshot collect_host_pass() { return mac::collect_host(); }

}  // namespace orvanite::devtools
