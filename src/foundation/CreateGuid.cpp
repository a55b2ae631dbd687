// Time-based GUIDs: a monotonic tick count anchored to the wall clock once,
// a clock sequence and the machine's node.
#include "foundation/CreateGuid.h"

#include <sched.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <random>

#include "foundation/osdep/HostInfo.h"

namespace qel::fnd {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;  // 100-ns ticks
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
// Ticks of 6,654 days, one more than from 1582-10-15 to 1601-01-01: the
// timestamps run one day ahead of RFC 4122's.
constexpr int64_t kTimestampFrom1601 = 5'749'056'000'000'000;

int64_t Ticks(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
}

// Guarded by its mutex: without it two threads can read the same lastTicks
// and make the same identifier. Never destroyed, so that a thread running at
// exit can still make one.
struct Generator {
    std::mutex mutex;
    // The monotonic clock keeps identifiers apart when the wall clock is
    // set back; anchoring it to the wall clock once gives them a real time.
    const int64_t tickOffset =
        Ticks(CLOCK_REALTIME) + kSecondsFrom1601To1970 * kTicksPerSecond - Ticks(CLOCK_MONOTONIC);
    int64_t lastTicks = 0;
    // Seeded by the system, unlike rand(): two processes must not start with
    // the same clock sequence or the same random node.
    std::random_device random;
    uint16_t clockSequence = static_cast<uint16_t>(random() & 0x3FFF);
};

Generator& State() {
    static auto* generator = new Generator;
    return *generator;
}

uint32_t HexDigit(wchar_t c) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u - '0' < 10u) return u - '0';
    if ((u | 0x20u) - 'a' < 6u) return (u | 0x20u) - 'a' + 10;
    return 16;
}

bool ReadMac(const WString& text, uint8_t node[6]) {
    if (text.Length() != 17) return false;
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t high = HexDigit(text[3 * i]), low = HexDigit(text[3 * i + 1]);
        if (high > 15 || low > 15 || (i < 5 && text[3 * i + 2] != L':')) return false;
        node[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace

Guid CreateGuid() { return CreateGuid(osdep::HostInfo::Instance(true).GetMACAddresses()); }

Guid CreateGuid(const std::vector<WString>& macAddresses) {
    Guid guid;
    uint8_t* node = guid.Data4 + 2;
    const bool fromMac = !macAddresses.empty() && ReadMac(macAddresses.front(), node);

    Generator& g = State();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!fromMac) {
        const uint64_t bits = static_cast<uint64_t>(g.random()) << 32 | g.random();
        for (int i = 0; i < 6; ++i) node[i] = static_cast<uint8_t>(bits >> (8 * i));
        node[0] |= 0x81;  // 0x01 is the multicast bit (RFC 4122, 4.5)
    }
    int64_t t = Ticks(CLOCK_MONOTONIC) + g.tickOffset;
    while (t == g.lastTicks) {
        ::sched_yield();
        t = Ticks(CLOCK_MONOTONIC) + g.tickOffset;
    }
    if (t < g.lastTicks) g.clockSequence = (g.clockSequence + 1) & 0x3FFF;
    g.lastTicks = t;

    const uint64_t timestamp = static_cast<uint64_t>(t + kTimestampFrom1601);
    guid.Data1 = static_cast<uint32_t>(timestamp);
    guid.Data2 = static_cast<uint16_t>(timestamp >> 32);
    guid.Data3 = static_cast<uint16_t>((timestamp >> 48) | 0x1000);  // version 1
    guid.Data4[0] = static_cast<uint8_t>(0x80 | (g.clockSequence >> 8));  // the RFC 4122 variant
    guid.Data4[1] = static_cast<uint8_t>(g.clockSequence & 0xFF);
    return guid;
}

}  // namespace qel::fnd
