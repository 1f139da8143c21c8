/*
 * Forwards one pass to the collector's own host collection.
 */
#include "devtools/host_pass.h"

namespace orvanite::devtools {

models::HostSnapshot collect_host_pass(platform::macos::Collector& collector) { return collector.collect_host(); }

}  // namespace orvanite::devtools
