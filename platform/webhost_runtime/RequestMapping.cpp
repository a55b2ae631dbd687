// The mapping's destructor, whose definition places the vtable that every
// host's mapping object starts from; built into the runtime proper only.
#include "service/WebhostRuntime.h"

namespace qel::webhost {

RequestMapping::~RequestMapping() = default;

}  // namespace qel::webhost
