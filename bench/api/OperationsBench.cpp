// The two property-heavy operations through the dispatcher against an
// in-process framework, each against memcpy of its output bytes; and a
// notification's way from the framework's callback to a waiting request's
// answer, against a System V semaphore ping-pong, and its fan-out to many
// registrations, against copying its fragment.
#include <benchmark/benchmark.h>

#include <sys/sem.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/ArgumentMap.h"
#include "api/Dispatcher.h"
#include "api/Framework.h"
#include "api/FrameworkAccess.h"
#include "api/Notifications.h"
#include "foundation/Status.h"
#include "xml/XmlOutput.h"

namespace {

using namespace qel::api;
using qel::fnd::WString;
namespace fnd = qel::fnd;
namespace xml = qel::xml;

// One record per property of a fake bag; every field is filled, and which one a getter returns
// depends only on which getter the service calls for the tag.
struct Property {
    PropertyTag tag;
    PropertyTypeCode type;
    int32_t integer;
    double real;
    Guid guid;
    std::wstring text;
    AbsTime time;
};

// Reference counts are kept but never free anything: every object lives for
// the whole run, so the measurement is the service's work, not the fake's.
template <typename I>
class Static : public I {
public:
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    // Every interface ID is refused with a null pointer; Bag overrides this to answer its own
    // interfaces.
    int32_t QueryInterface(const Guid&, void** out) override {
        *out = nullptr;
        return qel::fnd::kStatusNoInterface;
    }
    uint32_t refs = 0;
};

// Walks a Bag's property vector; the pointer and position are set by Bag::EnumPropertyTags before
// each walk.
class Tags final : public Static<IkrSysEnumTags> {
public:
    const std::vector<Property>* properties = nullptr;
    size_t next = 0;
    // The requested count is ignored: each call yields one tag. At the end it returns 1 and leaves
    // *fetched unwritten.
    int32_t Next(uint32_t, PropertyTag* out, uint32_t* fetched) override {
        if (next >= properties->size()) return 1;
        *out = (*properties)[next++].tag;
        *fetched = 1;
        return 0;
    }
};

// A bag whose properties sit in tag order; lookups go by the low bits.
class Bag final : public Static<IkrSysPropertyBagEx> {
public:
    std::vector<Property> properties;
    Tags tags;

    // Values vary by index so the output holds a mix of types, widths and signs. For i = 1: tag
    // 0x01006001, type 2, integer 7919 - 100000 = -92081, real 0.37. Every text holds '<' and '&',
    // so each string goes through escaping.
    explicit Bag(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            Property p{0x01006000u + i, i % 7 + 1, static_cast<int32_t>(i * 7919) - 100000, i * 0.37, {}, {}, {}};
            p.guid.Data1 = i * 2654435761u;
            p.text = L"value <" + std::to_wstring(i) + L"> of the item & more text";
            p.time.seconds = 3379550706 + i;
            properties.push_back(p);
        }
    }
    // Answers the extended bag, the plain bag and IUnknown with this object and one added
    // reference.
    int32_t QueryInterface(const Guid& iid, void** out) override {
        if (iid == kIID_IkrSysPropertyBagEx || iid == kIID_IkrSysPropertyBag || iid == kIID_IUnknown) {
            *out = this;
            ++refs;
            return 0;
        }
        *out = nullptr;
        return qel::fnd::kStatusNoInterface;
    }
    // Maps a tag back to an index by subtracting the first tag and wrapping modulo the count, so
    // any tag resolves. With 500 properties, first tag + 501 gives index 1. The bag must not be
    // empty, since the count is the divisor.
    const Property& At(PropertyTag tag) const { return properties[(tag - 0x01006000u) % properties.size()]; }

    // There is one Tags object per bag, and each call restarts it. A second enumeration of the
    // same bag resets the first one's position.
    int32_t EnumPropertyTags(IkrSysEnumTags** out) override {
        tags.properties = &properties;
        tags.next = 0;
        tags.AddRef();
        *out = &tags;
        return 0;
    }
    int32_t GetPropertyType(PropertyTag tag, PropertyTypeCode* type) override {
        *type = At(tag).type;
        return 0;
    }
    // Writes succeed and are discarded, so the stored values stay fixed for the whole run.
    int32_t SetInteger1(PropertyTag, int32_t) override { return 0; }
    int32_t SetInteger2(PropertyTag, int32_t) override { return 0; }
    int32_t SetUnsigned(PropertyTag, uint32_t) override { return 0; }
    int32_t SetDouble(PropertyTag, double) override { return 0; }
    int32_t SetGuid(PropertyTag, Guid) override { return 0; }
    int32_t SetString(PropertyTag, const wchar_t*) override { return 0; }
    // The comma expression stores the value, then returns 0. GetInteger1 and GetInteger2 read the
    // same field.
    int32_t GetInteger1(PropertyTag tag, int32_t* v) override { return *v = At(tag).integer, 0; }
    int32_t GetInteger2(PropertyTag tag, int32_t* v) override { return *v = At(tag).integer, 0; }
    // Reinterprets the signed value, so -100000 comes out as 4294867296.
    int32_t GetUnsigned(PropertyTag tag, uint32_t* v) override {
        return *v = static_cast<uint32_t>(At(tag).integer), 0;
    }
    int32_t GetDouble(PropertyTag tag, double* v) override { return *v = At(tag).real, 0; }
    int32_t GetGuid(PropertyTag tag, Guid* v) override { return *v = At(tag).guid, 0; }
    // A fresh SysString is allocated on every read, with an explicit length taken from the stored
    // text.
    int32_t GetString(PropertyTag tag, SysString* v) override {
        const std::wstring& text = At(tag).text;
        *v = SysStringAllocLen(text.data(), static_cast<uint32_t>(text.size()));
        return 0;
    }
    // Always fails; time values are served only through GetTimestamp.
    int32_t GetDateTime(PropertyTag, DateTimeFields*) override { return qel::fnd::kStatusFail; }
    int32_t ResetChangeTracking() override { return 0; }
    int32_t GetTimestamp(PropertyTag tag, AbsTime* v) override { return *v = At(tag).time, 0; }
    int32_t SetTimestamp(PropertyTag, const AbsTime*) override { return 0; }
};

// Hands out the Framework's found bags one per call, adding a reference to each, and returns 1
// after the last.
class Bags final : public Static<IkrSysEnumPropertyBags> {
public:
    std::vector<Bag>* bags = nullptr;
    size_t next = 0;
    int32_t Next(uint32_t, IkrSysPropertyBag** out, uint32_t* fetched) override {
        if (next >= bags->size()) return 1;
        Bag& bag = (*bags)[next++];
        bag.AddRef();
        *out = &bag;
        *fetched = 1;
        return 0;
    }
};

class Framework final : public Static<IkrSysFramework> {
public:
    // The item has 500 properties for GetPropertiesOfItem. Each of the 1000 search results has 8.
    Bag item{500};
    std::vector<Bag> found;
    Bags enumerator;

    Framework() {
        // A bag's Tags pointer is only set inside EnumPropertyTags, so bags can be relocated while
        // this vector grows.
        for (int i = 0; i < 1000; ++i) found.emplace_back(8);
        enumerator.bags = &found;
    }
    int32_t SearchForItemsAndProperties(const wchar_t*, uint32_t, IkrSysPropertyBag*,
                                        IkrSysEnumPropertyBags** out) override {
        // The query is ignored and the shared enumerator restarts, so every search yields the same
        // 1000 bags.
        enumerator.next = 0;
        enumerator.AddRef();
        *out = &enumerator;
        return 0;
    }
    // Not served here: a null enumerator with status 1.
    int32_t SearchForItemNames(const wchar_t*, IkrSysEnumUris** out) override { return *out = nullptr, 1; }
    int32_t GetPropertiesOfItem(const wchar_t*, IkrSysPropertyBag** out) override {
        item.AddRef();
        *out = &item;
        return 0;
    }
    int32_t EnumSystemExperts(const wchar_t*, IkrSysEnumExperts** out) override { return *out = nullptr, 1; }
    IkrSysNotificationHandler* handler = nullptr;
    // The new handler is referenced before the old one is released, so installing the same handler
    // again never drops its count in between. Notify calls whatever handler is stored here.
    int32_t SetNotificationHandler(const wchar_t*, IkrSysNotificationHandler* installed, uint32_t) override {
        if (installed) installed->AddRef();
        if (handler) handler->Release();
        handler = installed;
        return 0;
    }
    int32_t PopulateOrRefreshProperties(IkrSysPropertyBag*, uint32_t, const PropertyTag*, uint32_t) override {
        return 0;
    }
    // Creating bags, renaming and persisting are not served here and always fail.
    int32_t CreatePropertyBag(IkrSysPropertyBag** out) override { return *out = nullptr, qel::fnd::kStatusFail; }
    int32_t RenameAlias(const wchar_t*, const wchar_t*, uint32_t, uint32_t*, SysString*, SysString*) override {
        return qel::fnd::kStatusFail;
    }
    int32_t PersistChanges(IkrSysPropertyBag*, uint32_t, uint32_t*, SysString*) override {
        return qel::fnd::kStatusFail;
    }
};

// Built on first use and kept for the process, so the service and Notify reach the same object and
// handler.
Framework& TheFramework() {
    static Framework framework;
    return framework;
}

// The body as it goes out, in UTF-16LE, into a string kept from one request
// to the next as the service keeps its documents.
void RunOperation(benchmark::State& state, const wchar_t* function) {
    // Called before timing starts, so framework set-up stays out of the measurement.
    EnsureFramework();
    ArgumentMap args;
    args[WString(L"Function")] = WString(function);
    args[WString(L"Plugins")] = WString(L"P");
    args[WString(L"Items")] = WString(L"I");
    size_t bytes = 0;
    fnd::NString body;
    fnd::NString debug;
    // The loop's wall time is taken by hand, so requestNs can be divided by copyNs in this same
    // run.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A fresh XmlOutput is built over the same body each time. Flush must run before Length is
        // read, or buffered output would be missing from the count.
        body.Clear();
        xml::XmlOutput output(body, xml::Encoding::kUtf16Le);
        benchmark::DoNotOptimize(DispatchFunction(args, output, debug, false, false));
        output.Flush();
        // The last iteration's size becomes the document size for the baseline and the counters.
        bytes = body.Length();
        benchmark::DoNotOptimize(body.Data());
    }
    const double requestNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());

    // The baseline in the same run: copying the same number of bytes.
    std::vector<char> from(bytes, 'x'), to(bytes);
    // Averaged over a fixed number of copies so the baseline does not depend on the iteration
    // count.
    constexpr int kCopies = 2000;
    const auto copyStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kCopies; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    const double copyNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - copyStart).count() / kCopies;
    // For example, a 2,000,000 ns request against a 20,000 ns copy gives 100.
    state.counters["x_memcpy"] = requestNs / copyNs;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    // With kIsRate and kInvert, total bytes divided by time is shown as time per byte.
    state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One untimed dispatch exists only to learn the output size; then only copies of that many bytes
// are timed.
void Memcpy(benchmark::State& state, const wchar_t* function) {
    EnsureFramework();
    ArgumentMap args;
    args[WString(L"Function")] = WString(function);
    fnd::NString body, debug;
    xml::XmlOutput output(body, xml::Encoding::kUtf16Le);
    DispatchFunction(args, output, debug, false, false);
    output.Flush();
    const size_t bytes = body.Length();
    std::vector<char> from(bytes, 'x'), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GetPropertiesOfItem_500Mixed(benchmark::State& s) { RunOperation(s, L"GetPropertiesOfItem"); }
void BM_GetPropertiesOfItem_Memcpy(benchmark::State& s) { Memcpy(s, L"GetPropertiesOfItem"); }
void BM_SearchForItemsAndProperties_1000Bags(benchmark::State& s) { RunOperation(s, L"SearchForItemsAndProperties"); }
void BM_SearchForItemsAndProperties_Memcpy(benchmark::State& s) { Memcpy(s, L"SearchForItemsAndProperties"); }

// One item URI per notification, as a change of one item brings.
class OneUri final : public Static<IkrSysEnumUris> {
public:
    // Each enumerator gives its URI once; later calls report the end with fetched set to 0.
    bool given = false;
    int32_t Next(uint32_t, SysString* out, uint32_t* fetched) override {
        if (given) return *fetched = 0, 1;
        given = true;
        *out = SysStringAllocLen(L"//localhost/network/Ethernet0", 29);
        *fetched = 1;
        return 0;
    }
};

// Plays the framework's callback on the calling thread. A handler must already be installed, and
// `uris` lives only until OnNotify returns.
void Notify() {
    OneUri uris;
    TheFramework().handler->OnNotify(0, 1, &uris);
}

// UTF-8 output keeps the answer as byte text, so Register can search it with std::string.
std::string Call(const wchar_t* function, const WString& context) {
    ArgumentMap args;
    args[WString(L"Function")] = WString(function);
    args[WString(L"Context")] = context;
    fnd::NString body, debug;
    xml::XmlOutput output(body, xml::Encoding::kUtf8);
    DispatchFunction(args, output, debug, false, false);
    output.Flush();
    return std::string(body.Data(), body.Length());
}

// Takes the text between "context='" (9 characters) and the next quote. The widening is done byte
// by byte, so only ASCII contexts survive intact.
WString Register() {
    const std::string body = Call(L"RegisterNotifications", WString());
    const size_t at = body.find("context='") + 9;
    const std::string context = body.substr(at, body.find('\'', at) - at);
    return WString(std::wstring(context.begin(), context.end()).c_str());
}

// Two semaphores of a private set: 0 wakes the other thread, 1 answers.
struct PingPong {
    // A private set of two semaphores, removed when the object is destroyed.
    int set = semget(IPC_PRIVATE, 2, 0600);
    ~PingPong() { semctl(set, 0, IPC_RMID); }
    // Post adds 1; Take subtracts 1 and blocks while the value is 0.
    void Post(unsigned short which) {
        sembuf op{which, 1, 0};
        semop(set, &op, 1);
    }
    void Take(unsigned short which) {
        sembuf op{which, -1, 0};
        semop(set, &op, 1);
    }
};

// A request waits in "WaitForNotification" on its own thread; each iteration
// notifies and waits until that request has its answer (then it asks again).
void BM_NotifyToWaitingAnswer(benchmark::State& state) {
    EnsureFramework();
    // Registered before the thread starts, so the first wait has a context to wait on.
    const WString context = Register();
    PingPong answered;
    std::atomic<bool> stop{false};
    // Always one more wait after the last measured answer: the one that the
    // notification after the loop ends.
    std::thread request([&] {
        for (bool last = false; !last;) {
            benchmark::DoNotOptimize(Call(L"WaitForNotification", context).size());
            // Stop is read after the answer returns. The final Notify comes after stop is set, so
            // the wait it ends is the thread's last.
            last = stop;
            answered.Post(1);
        }
    });
    // One iteration is a notification handed to the handler plus the request thread's dispatch of
    // the answer and its post back.
    for (auto _ : state) {
        Notify();
        answered.Take(1);
    }
    stop = true;
    Notify();
    answered.Take(1);
    request.join();
    // Runs after join, so no wait on this context is still outstanding.
    Call(L"UnregisterNotifications", context);
}

// The floor: one thread wakes another through a System V semaphore and is
// woken back through a second one.
void BM_NotifyToWaitingAnswer_SemaphorePingPong(benchmark::State& state) {
    PingPong pair;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (;;) {
            // Blocks until the main thread posts; stop is checked only after waking, so the final
            // Post(0) ends the thread without an answer.
            pair.Take(0);
            if (stop) break;
            pair.Post(1);
        }
    });
    // One round trip per iteration: two semaphore operations on each side.
    for (auto _ : state) {
        pair.Post(0);
        pair.Take(1);
    }
    stop = true;
    pair.Post(0);
    other.join();
}

// One notification queued for N registrations that are not waiting; the
// queues are emptied outside the measurement. Reported per registration,
// against copying the fragment once.
void BM_NotifyFanOut(benchmark::State& state) {
    EnsureFramework();
    const auto count = static_cast<uint32_t>(state.range(0));
    // The registration limit is raised to the argument so that all registrations succeed. The
    // defaults are restored below by assigning a fresh NotificationLimits.
    NotificationSettings().maxRegistrations = count;
    std::vector<WString> contexts;
    for (uint32_t i = 0; i < count; ++i) contexts.push_back(Register());
    for (auto _ : state) {
        Notify();
        state.PauseTiming();
        for (const WString& context : contexts) Call(L"WaitForNotification", context);
        state.ResumeTiming();
    }
    for (const WString& context : contexts) Call(L"UnregisterNotifications", context);
    NotificationSettings() = NotificationLimits{};
    // kIsIterationInvariantRate multiplies count by iterations and divides by time, and kInvert
    // flips the result. For example, 500 iterations of 1000 in 0.05 s give 10,000,000 per second,
    // shown as 100 ns per registration.
    state.counters["per_registration"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// The baseline is one WString copy of the fragment that a single notification carries.
void BM_NotifyFanOut_FragmentCopy(benchmark::State& state) {
    const WString fragment(L"<NotifyReason reason='1' /><URIs><URI>//localhost/network/Ethernet0</URI></URIs>");
    for (auto _ : state) {
        WString copy = fragment;
        benchmark::DoNotOptimize(copy.Data());
    }
}

// Real time, because the work spans two threads and blocking waits that the main thread's CPU time
// would miss.
BENCHMARK(BM_NotifyToWaitingAnswer)->UseRealTime();
BENCHMARK(BM_NotifyToWaitingAnswer_SemaphorePingPong)->UseRealTime();
// Emptying the queues costs far more than the fan-out: a fixed count keeps
// the run short.
BENCHMARK(BM_NotifyFanOut)->Arg(100)->Arg(1000)->Iterations(500);
BENCHMARK(BM_NotifyFanOut_FragmentCopy);

BENCHMARK(BM_GetPropertiesOfItem_500Mixed);
BENCHMARK(BM_GetPropertiesOfItem_Memcpy);
BENCHMARK(BM_SearchForItemsAndProperties_1000Bags);
BENCHMARK(BM_SearchForItemsAndProperties_Memcpy);

}  // namespace

// Returns the shared static Framework with no reference added; its objects are never freed,
// whatever the counts.
extern "C" int32_t qelsysInstantiateFramework(IkrSysFramework** out) {
    *out = &TheFramework();
    return 0;
}
