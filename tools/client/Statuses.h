// The statuses a device answers in a document's "hr", by name and meaning.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qel::client {

struct StatusInfo {
    int32_t code;
    const char* name;
    const char* meaning;
};

/// Every status the service and the simulated device are known to answer; docs/HTTP.md ("Statuses")
/// shows the same table, and a test holds the two together.
std::span<const StatusInfo> KnownStatuses();

/// "80040A01 NoSuchItem: the locator selects no item", or the code alone for an unknown one.
std::string DescribeStatus(int32_t code);

/// What the host means by an HTTP status of its own (401, 413, ...).
std::string DescribeHttpStatus(long status);

}  // namespace qel::client
