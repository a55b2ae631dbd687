// New time-based (version 1) GUIDs, the names of registrations and events.
#pragma once

#include <vector>

#include "foundation/Guid.h"

namespace qel::fnd {

/// A new identifier whose node is the first MAC address that
/// osdep::HostInfo reports. Identifiers made by the threads of one process
/// never repeat, and their timestamps increase in the order they were made.
Guid CreateGuid();

/// The same with the node read from the first of `macAddresses`
/// ("xx:xx:xx:xx:xx:xx", digits of either case). With none, or one that does
/// not read so, each identifier gets a random node with its top bit and its
/// multicast bit set: no network card has such an address.
Guid CreateGuid(const std::vector<WString>& macAddresses);

}  // namespace qel::fnd
