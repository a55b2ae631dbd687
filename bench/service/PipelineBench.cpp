// Whole requests through the built plug-in (EnumSystemExperts with 200
// experts, GetPropertiesOfItem with 500 properties), each against the same
// document built with libxml2's xmlTextWriter from the same values and a
// memcpy of its bytes; the allocations of a request, and its peak heap use
// relative to its document.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <libxml/xmlwriter.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/PluginHost.h"
#include "service/WebhostRuntime.h"
#include "webhost_runtime/Request.h"

// --- counting heap --------------------------------------------------------
//
// The program's operator new and delete replace the library's for every
// module in the process, the dlopen'ed plug-in included, so that one
// request's live and peak bytes can be read off. Blocks are counted by the
// size asked for. Memory taken with malloc
// directly (the framework stand-in's SysStrings, libxml2) is not counted.
namespace {

// Off while a request is timed: the count would slow the plug-in and the
// framework stand-in, whose memory is counted, and not the peer, whose is not.
std::atomic<bool> gCounting{true};
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};
std::atomic<int64_t> gCalls{0};
// The same for the plug-in's own blocks only.
std::atomic<int64_t> gPluginLive{0};
std::atomic<int64_t> gPluginPeak{0};
std::atomic<int64_t> gPluginCalls{0};
// The plug-in's code, once it is loaded: calls from there are its own
// allocations, the rest belong to the framework stand-in and the runtime.
std::atomic<uintptr_t> gPluginBegin{0};
std::atomic<uintptr_t> gPluginEnd{0};

// Each block carries a header saying whether it was counted, so that a
// block taken while counting was off is never taken off the count.
constexpr size_t kHeader = 16;  // keeps the alignment malloc gives

void* CountedAlloc(size_t size, uintptr_t caller) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    const bool counting = gCounting.load(std::memory_order_relaxed);
    int64_t counted = 0;
    int64_t plugin = 0;
    const auto raise = [](std::atomic<int64_t>& peak, int64_t live) {
        int64_t seen = peak.load(std::memory_order_relaxed);
        while (live > seen && !peak.compare_exchange_weak(seen, live, std::memory_order_relaxed)) {
        }
    };
    if (counting) {
        counted = static_cast<int64_t>(size);
        gCalls.fetch_add(1, std::memory_order_relaxed);
        if (caller >= gPluginBegin.load(std::memory_order_relaxed) &&
            caller < gPluginEnd.load(std::memory_order_relaxed)) {
            gPluginCalls.fetch_add(1, std::memory_order_relaxed);
            plugin = counted;
            raise(gPluginPeak, gPluginLive.fetch_add(plugin, std::memory_order_relaxed) + plugin);
        }
        raise(gPeak, gLive.fetch_add(counted, std::memory_order_relaxed) + counted);
    }
    std::memcpy(block, &counted, sizeof counted);
    std::memcpy(block + sizeof counted, &plugin, sizeof plugin);
    return block + kHeader;
}

void CountedFree(void* p) noexcept {
    if (!p) return;
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    int64_t counted = 0;
    int64_t plugin = 0;
    std::memcpy(&counted, block, sizeof counted);
    std::memcpy(&plugin, block + sizeof counted, sizeof plugin);
    if (counted) gLive.fetch_sub(counted, std::memory_order_relaxed);
    if (plugin) gPluginLive.fetch_sub(plugin, std::memory_order_relaxed);
    std::free(block);
}

void* CountedNew(size_t size, uintptr_t caller) {
    if (void* p = CountedAlloc(size, caller)) return p;
    throw std::bad_alloc();
}

#define QEL_CALLER reinterpret_cast<uintptr_t>(__builtin_return_address(0))

}  // namespace

void* operator new(size_t size) { return CountedNew(size, QEL_CALLER); }
void* operator new[](size_t size) { return CountedNew(size, QEL_CALLER); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size, QEL_CALLER); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size, QEL_CALLER); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace qel::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kExperts = 200;
constexpr int kProperties = 500;

struct Expert {
    std::string productId;  // upper-case GUID text, as the plug-in writes it
    std::string displayName;  // UTF-8
    std::string version;
    std::string programmaticName;
};

// Names as a controller with many modules would list them: words from a
// small vocabulary, an index, now and then a character that needs escaping
// or lies outside ASCII.
std::vector<Expert> MakeExperts() {
    static const char* const kAreas[] = {"Network", "Motion Axis", "Storage", "Time Sync", "Fieldbus",
                                         "Safety",  "I/O Module",  "Display", "Logging",   "Firewall"};
    static const char* const kKinds[] = {"Settings", "Diagnostics", "Firmware", "Profile", "Calibration"};
    static const char* const kExtras[] = {"", " & Co", " <primary>", " \"Stra\xC3\x9F" "e\"", " R\xC3\xA9seau",
                                          " 'beta'", "", ""};
    std::vector<Expert> experts;
    for (int i = 0; i < kExperts; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "{%08X-%04X-4%03X-A%03X-%012llX}", 0x2A4C6E80u + static_cast<unsigned>(i) * 7919u,
                      (i * 31) & 0xFFFF, (i * 17) & 0xFFF, (i * 13) & 0xFFF,
                      0x5E7F91B3D5F7ull + static_cast<unsigned long long>(i) * 104729ull);
        std::string name = std::string(kAreas[i % 10]) + " " + kKinds[i % 5] + " " + std::to_string(i / 50 + 1) +
                           kExtras[i % 8];
        std::string programmatic = std::string("module") + std::to_string(i) + "_" + kKinds[i % 5];
        for (char& c : programmatic) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        experts.push_back({id, name, std::to_string(1 + i % 5) + "." + std::to_string(i % 10) + "." + std::to_string(i),
                           programmatic});
    }
    return experts;
}

// One property of the large item, with its value typed as the device holds
// it; the peer formats it itself, as a libxml2 user would.
struct Property {
    uint32_t tag;
    int type;
    int64_t integer;  // types 1, 2, 3
    double real;      // type 4
    std::string text;  // type 5 (GUID text) and 6 (UTF-8)
    uint32_t seconds;  // type 7
};

// A configuration item as large as they come: every type, mostly numbers
// and short texts, some of them with characters to escape.
std::vector<Property> MakeProperties() {
    static const char* const kTexts[] = {"eth0", "192.168.10.42", "Line A <north>", "Caf\xC3\xA9 & bar", "", "QX-2040"};
    std::vector<Property> properties;
    for (int i = 0; i < kProperties; ++i) {
        Property p{0x02000001u + static_cast<uint32_t>(i), 1 + i % 7, 0, 0.0, "", 0};
        switch (p.type) {
            case 1: p.integer = -1000 + i * 37; break;
            case 2: p.integer = i * 1021; break;
            case 3: p.integer = 4000000000ll - i * 7919; break;
            case 4: p.real = 1.0 / (i + 3) * 1000.0; break;
            case 5: {
                char id[40];
                std::snprintf(id, sizeof id, "{%08X-0000-4000-A000-%012X}", 0x10000000u + static_cast<unsigned>(i),
                              static_cast<unsigned>(i) * 977u);
                p.text = id;
                break;
            }
            case 6: p.text = kTexts[i % 6]; break;
            default: p.seconds = 3856325213u + static_cast<uint32_t>(i); break;
        }
        properties.push_back(p);
    }
    return properties;
}

std::string JsonText(const std::string& utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string DeviceJson(const std::vector<Expert>& experts, const std::vector<Property>& properties) {
    std::string json = "{\"experts\": [\n";
    for (size_t i = 0; i < experts.size(); ++i) {
        const Expert& e = experts[i];
        json += "  {\"programmaticName\": " + JsonText(e.programmaticName) + ", \"displayName\": " +
                JsonText(e.displayName) + ", \"version\": " + JsonText(e.version) + ", \"productId\": " +
                JsonText(e.productId) + "},\n";
    }
    json += "  {\"programmaticName\": \"bench\", \"displayName\": \"Bench\", \"version\": \"1\", \"productId\": "
            "\"{00000000-0000-0000-0000-0000000000BE}\"}],\n \"items\": [{\"expert\": \"bench\", \"name\": "
            "\"Large\", \"uri\": \"//localhost/bench/Large\", \"properties\": [\n";
    for (size_t i = 0; i < properties.size(); ++i) {
        const Property& p = properties[i];
        char value[64];
        switch (p.type) {
            case 1: case 2: case 3: std::snprintf(value, sizeof value, "%lld", static_cast<long long>(p.integer)); break;
            case 4: std::snprintf(value, sizeof value, "%.17g", p.real); break;
            case 7: std::snprintf(value, sizeof value, "{\"seconds\": %u}", p.seconds); break;
            default: value[0] = '\0';
        }
        json += "   {\"tag\": \"" + std::to_string(p.tag) + "\", \"type\": " + std::to_string(p.type) +
                ", \"value\": " + (p.type == 5 || p.type == 6 ? JsonText(p.text) : std::string(value)) + "}" +
                (i + 1 < properties.size() ? ",\n" : "\n");
    }
    return json + "]}]}\n";
}

// Where the plug-in's code lies, for telling its allocations from others.
void FindPluginCode() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libqelsysapisvc")) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
                gPluginBegin = info->dlpi_addr + segment.p_vaddr;
                gPluginEnd = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
            }
            return 1;
        },
        nullptr);
}

enum class Operation { kExperts, kProperties };

// The plug-in loaded by the test host over a temporary shared data directory
// holding the device model and the runtime stand-in, as the web server would
// find them. Lives for the whole program; the directory goes at exit.
class Host {
public:
    Host()
        : experts_(MakeExperts()),
          properties_(MakeProperties()),
          plugin_(qel::testing::RuntimeVariant::kAll, DeviceJson(experts_, properties_)) {
        FindPluginCode();
    }

    const std::vector<Expert>& Experts() const { return experts_; }
    const std::vector<Property>& Properties() const { return properties_; }

    // One request as a client sends it; the request object is built by the
    // caller so that only the plug-in's work is inside a measurement.
    static void Prepare(webhost::Request& request, Operation operation, bool utf8) {
        request.SetMethod("POST");
        request.SetVariable("CONTENT_TYPE", "application/x-www-form-urlencoded");
        std::string form = operation == Operation::kExperts
                               ? "Function=EnumSystemExperts&"
                               : "Function=GetPropertiesOfItem&Plugins=bench&Items=Large&";
        if (utf8) form += "response_encoding=UTF-8&";
        request.AddFormField("form_data", form);
    }
    void Run(webhost::Request& request) const { plugin_.Run(server_, request); }

private:
    std::vector<Expert> experts_;
    std::vector<Property> properties_;
    qel::testing::PluginHost plugin_;
    qel::testing::Mapping server_{L"Server"};
};

Host& TheHost() {
    static Host host;
    return host;
}

// CPU time of this thread: the machine is shared, and time another process
// took from us is no cost of ours or of the peer's.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The peer: libxml2 builds the same elements and attributes from the same
// values in UTF-8 (its native text), escaping attribute values and text
// itself, formatting numbers with its printf-like calls, and encodes to the
// answer's encoding with its own output encoder as it writes, into one
// xmlBuffer. Its declaration and attributes use double quotes and it ends
// the declaration and the document with a newline; otherwise the documents
// match. It does not decode a form, talk to a framework or go through the
// runtime, which the plug-in's time includes.
size_t PeerDocument(Operation operation, bool utf8) {
    const Host& host = TheHost();
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    if (!writer) throw std::runtime_error("xmlNewTextWriterMemory");
    xmlTextWriterStartDocument(writer, "1.0", utf8 ? "UTF-8" : "UTF-16LE", nullptr);
    xmlTextWriterStartElement(writer, BAD_CAST "QelSysAPI_Results");
    xmlTextWriterWriteAttribute(writer, BAD_CAST "hr", BAD_CAST "0");
    xmlTextWriterWriteAttribute(writer, BAD_CAST "version", BAD_CAST "00010001");
    if (operation == Operation::kExperts) {
        xmlTextWriterStartElement(writer, BAD_CAST "SystemExperts");
        for (const Expert& e : host.Experts()) {
            xmlTextWriterStartElement(writer, BAD_CAST "ExpertInfo");
            xmlTextWriterWriteAttribute(writer, BAD_CAST "productID", BAD_CAST e.productId.c_str());
            xmlTextWriterWriteAttribute(writer, BAD_CAST "productDisplayName", BAD_CAST e.displayName.c_str());
            xmlTextWriterWriteAttribute(writer, BAD_CAST "productVersion", BAD_CAST e.version.c_str());
            xmlTextWriterWriteAttribute(writer, BAD_CAST "programmaticName", BAD_CAST e.programmaticName.c_str());
            xmlTextWriterEndElement(writer);
        }
    } else {
        xmlTextWriterStartElement(writer, BAD_CAST "PropertyBag");
        xmlTextWriterStartElement(writer, BAD_CAST "Property");
        xmlTextWriterWriteAttribute(writer, BAD_CAST "tag", BAD_CAST "1000000");
        xmlTextWriterWriteAttribute(writer, BAD_CAST "type", BAD_CAST "6");
        xmlTextWriterWriteString(writer, BAD_CAST "//localhost/bench/Large");
        xmlTextWriterEndElement(writer);
        for (const Property& p : host.Properties()) {
            xmlTextWriterStartElement(writer, BAD_CAST "Property");
            xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "tag", "%X", p.tag);
            xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "type", "%X", p.type);
            switch (p.type) {
                case 1: case 2: xmlTextWriterWriteFormatString(writer, "%d", static_cast<int>(p.integer)); break;
                case 3: xmlTextWriterWriteFormatString(writer, "%u", static_cast<unsigned>(p.integer)); break;
                case 4: xmlTextWriterWriteFormatString(writer, "%lf", p.real); break;
                case 7: xmlTextWriterWriteFormatString(writer, "0 0 %X 0", p.seconds); break;
                default:
                    if (!p.text.empty()) xmlTextWriterWriteString(writer, BAD_CAST p.text.c_str());
            }
            xmlTextWriterEndElement(writer);
        }
    }
    xmlTextWriterEndElement(writer);
    xmlTextWriterEndElement(writer);
    xmlTextWriterEndDocument(writer);
    xmlFreeTextWriter(writer);  // flushes the encoder into the buffer
    const size_t size = static_cast<size_t>(xmlBufferLength(buffer));
    benchmark::DoNotOptimize(xmlBufferContent(buffer));
    xmlBufferFree(buffer);
    return size;
}

// Occurrences of an ASCII text in a document, in UTF-16LE when `wide`.
size_t Count(const std::string& document, const std::string& ascii, bool wide) {
    std::string needle;
    for (char c : ascii) {
        needle += c;
        if (wide) needle += '\0';
    }
    size_t n = 0;
    for (size_t at = document.find(needle); at != std::string::npos; at = document.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Times the plug-in's request, then as many peer documents and memcpy calls
// of the plug-in's output, and reports both ratios of the plug-in's time to
// theirs (x_peer at most 0.5 is the goal of twice the peer's speed), and the
// allocations of one warm request: all of them, and the plug-in's own.
void RunRequest(benchmark::State& state, Operation operation, bool utf8) {
    const Host& host = TheHost();
    size_t outBytes = 0;
    int64_t calls = 0, pluginCalls = 0;
    {
        webhost::Request warm;  // creates the framework outside the timing
        Host::Prepare(warm, operation, utf8);
        host.Run(warm);
        outBytes = warm.Output().size();
        const bool experts = operation == Operation::kExperts;
        webhost::Request counted;  // the allocations of a warm request
        Host::Prepare(counted, operation, utf8);
        const int64_t callsBefore = gCalls.load(), pluginBefore = gPluginCalls.load();
        host.Run(counted);
        calls = gCalls.load() - callsBefore;
        pluginCalls = gPluginCalls.load() - pluginBefore;
        if (Count(warm.Output(), "hr='0'", !utf8) != 1 ||
            Count(warm.Output(), experts ? "<ExpertInfo " : "<Property ", !utf8) !=
                static_cast<size_t>(experts ? kExperts + 1 : kProperties + 1))
            state.SkipWithError("the request failed or lost elements");
    }
    double serving = 0;
    gCounting = false;
    for (auto _ : state) {
        state.PauseTiming();
        webhost::Request request;
        Host::Prepare(request, operation, utf8);
        state.ResumeTiming();
        const double t0 = ThreadSeconds();
        host.Run(request);
        const double elapsed = ThreadSeconds() - t0;
        serving += elapsed;
        state.SetIterationTime(elapsed);
        benchmark::DoNotOptimize(request.Output().data());
    }
    const auto n = state.iterations();
    const double ours = serving / static_cast<double>(n);

    double t0 = ThreadSeconds();
    for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(PeerDocument(operation, utf8));
    const double peer = (ThreadSeconds() - t0) / static_cast<double>(n);

    std::vector<char> from(outBytes + 64, 'x'), to(outBytes + 4096);
    t0 = ThreadSeconds();
    for (int64_t i = 0; i < n; ++i) {
        // Half a page out of step, as in the conversion benchmarks.
        std::memcpy(to.data() + 2048, from.data(), outBytes);
        benchmark::ClobberMemory();
    }
    const double copy = (ThreadSeconds() - t0) / static_cast<double>(n);
    gCounting = true;

    state.counters["out_bytes"] = static_cast<double>(outBytes);
    state.counters["peer_us"] = 1e6 * peer;
    state.counters["memcpy_us"] = 1e6 * copy;
    state.counters["x_peer"] = ours / peer;
    state.counters["x_memcpy"] = ours / copy;
    state.counters["allocs"] = static_cast<double>(calls);
    state.counters["plugin_allocs"] = static_cast<double>(pluginCalls);
}

void BM_EnumSystemExperts200_Utf16(benchmark::State& state) { RunRequest(state, Operation::kExperts, false); }
BENCHMARK(BM_EnumSystemExperts200_Utf16)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_EnumSystemExperts200_Utf8(benchmark::State& state) { RunRequest(state, Operation::kExperts, true); }
BENCHMARK(BM_EnumSystemExperts200_Utf8)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_GetPropertiesOfItem500_Utf16(benchmark::State& state) { RunRequest(state, Operation::kProperties, false); }
BENCHMARK(BM_GetPropertiesOfItem500_Utf16)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_GetPropertiesOfItem500_Utf8(benchmark::State& state) { RunRequest(state, Operation::kProperties, true); }
BENCHMARK(BM_GetPropertiesOfItem500_Utf8)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Peak heap bytes (operator new) that one warm request adds above what was
// live when it began, over the size of its UTF-16LE document: all of them
// (the runtime stand-in's copy of the output, the web server's own buffer,
// and the framework stand-in's objects among them; its malloc'ed SysStrings
// left out), and the plug-in's own.
void PeakMemory(benchmark::State& state, Operation operation) {
    const Host& host = TheHost();
    {
        webhost::Request warm;
        Host::Prepare(warm, operation, false);
        host.Run(warm);
    }
    int64_t extra = 0, pluginExtra = 0;
    size_t docBytes = 0;
    for (auto _ : state) {
        webhost::Request request;
        Host::Prepare(request, operation, false);
        const int64_t before = gLive.load(std::memory_order_relaxed);
        const int64_t pluginBefore = gPluginLive.load(std::memory_order_relaxed);
        gPeak.store(before, std::memory_order_relaxed);
        gPluginPeak.store(pluginBefore, std::memory_order_relaxed);
        host.Run(request);
        extra = gPeak.load(std::memory_order_relaxed) - before;
        pluginExtra = gPluginPeak.load(std::memory_order_relaxed) - pluginBefore;
        docBytes = request.Output().size();
    }
    state.counters["doc_bytes"] = static_cast<double>(docBytes);
    state.counters["peak_extra_bytes"] = static_cast<double>(extra);
    state.counters["peak_over_doc"] = static_cast<double>(extra) / static_cast<double>(docBytes);
    state.counters["plugin_peak_over_doc"] = static_cast<double>(pluginExtra) / static_cast<double>(docBytes);
}
void BM_PeakMemory_EnumSystemExperts200(benchmark::State& state) { PeakMemory(state, Operation::kExperts); }
BENCHMARK(BM_PeakMemory_EnumSystemExperts200)->Iterations(20);
void BM_PeakMemory_GetPropertiesOfItem500(benchmark::State& state) { PeakMemory(state, Operation::kProperties); }
BENCHMARK(BM_PeakMemory_GetPropertiesOfItem500)->Iterations(20);

}  // namespace
}  // namespace qel::bench
