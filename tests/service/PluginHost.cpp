// The test host: a temporary shared data directory and the plug-in loaded
// from its build path.
#include "PluginHost.h"

#include <dirent.h>
#include <dlfcn.h>
#include <iconv.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "FakeDnsSd.h"
#include "locator/LocatorServer.h"
#include "net/ServiceLocator.h"

namespace qel::testing {

namespace fs = std::filesystem;

namespace {

// Maps a variant to the runtime library path fixed at build time. kMissing and kCopy give null, so
// the constructor makes no link for them, and kCopy is copied separately.
const char* VariantPath(RuntimeVariant variant) {
    switch (variant) {
        case RuntimeVariant::kAll: return QEL_RUNTIME_VARIANT_ALL;
        case RuntimeVariant::kNone: return QEL_RUNTIME_VARIANT_NONE;
        case RuntimeVariant::kEncryptKeyOnly: return QEL_RUNTIME_VARIANT_ENCRYPT_KEY_ONLY;
        case RuntimeVariant::kNoMime: return QEL_RUNTIME_VARIANT_NO_MIME;
        case RuntimeVariant::kMissing:
        case RuntimeVariant::kCopy: break;
    }
    return nullptr;
}

// Looks up one exported entry point and casts it. A missing one throws with its name, so a
// constructed host never holds a null entry point.
template <typename Fn>
Fn Symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    if (!address) throw std::runtime_error(std::string("plug-in lacks ") + name);
    return reinterpret_cast<Fn>(address);
}

// One locator per test program, on a port of its own, so that no test
// depends on (or disturbs) a locator that runs on the machine.
class TestLocator {
public:
    // Port 0 lets the system choose a free port, which Port reports. server_ is declared before
    // thread_, so the server exists before the thread starts Run on it.
    TestLocator() : server_("127.0.0.1", 0, locator::Limits{}), thread_([this] { server_.Run(); }) {}
    // Stop comes before join, since join waits for Run to return.
    ~TestLocator() {
        server_.Stop();
        thread_.join();
    }
    std::string Port() const { return std::to_string(server_.Port()); }

private:
    locator::LocatorServer server_;
    std::thread thread_;
};

void UseTestLocator() {
    // Started once per program, on first use, and kept until exit. Each call sets the port
    // variable again and republishes the web server's mapping, throwing if the mapping is refused.
    static TestLocator locator;
    setenv("QELLOCATORPORT", locator.Port().c_str(), 1);
    if (!net::PublishServiceMapping(nullptr, "Morvane/Web Servers/QEL System Web Server/http", 8080))
        throw std::runtime_error("the test locator refused the web server's mapping");
}

}  // namespace

PluginHost::PluginHost(RuntimeVariant variant, std::string_view deviceModel, Announcer announcer) {
    // mkdtemp replaces the six X's in place, so the buffer must be writable.
    char pattern[] = "/tmp/qelsysapi-host-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    shareDir_ = pattern;
    setenv("QELSHAREDDIR", shareDir_.c_str(), 1);
    // As a web server does: the DNS-SD library's compatibility warning
    // would only clutter the output.
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    WriteFile("sim/device.json", deviceModel);
    fs::create_directories(shareDir_ + "/QelWebServer");
    // The runtime goes under QelWebServer as libwebhost_runtime.so. kCopy gets a real copy,
    // kMissing gets nothing, and the other variants get a symbolic link to their build.
    if (variant == RuntimeVariant::kCopy)
        fs::copy_file(QEL_RUNTIME_LIB, shareDir_ + "/QelWebServer/libwebhost_runtime.so");
    else if (const char* runtime = VariantPath(variant))
        fs::create_symlink(runtime, shareDir_ + "/QelWebServer/libwebhost_runtime.so");

    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here rather than
    // mid-test. RTLD_LOCAL keeps the plug-in's symbols out of the global scope.
    handle_ = dlopen(QEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    init_ = Symbol<void (*)()>(handle_, "qelsysapiInit");
    run_ = Symbol<void (*)(webhost::RequestMapping*, void*)>(handle_, "qelsysapiRun");
    finalize_ = Symbol<void (*)()>(handle_, "qelsysapiFinalize");
    pause_ = Symbol<void (*)()>(handle_, "qelsysapiPause");
    resume_ = Symbol<void (*)()>(handle_, "qelsysapiResume");
    announcer_ = announcer;
    Init();
}

void PluginHost::Init() const {
    // kAsSetUp starts the plug-in as it is, without the test locator or any wait.
    if (announcer_ == Announcer::kAsSetUp) {
        init_();
        return;
    }
    UseTestLocator();
    // The count is taken before init_, so a registration made during start-up is counted.
    const uint32_t calls = DnsSdRegisterCalls();
    init_();
    // A start-up that found an announcer at work starts none.
    for (int i = 0; i < 2000; ++i)
        if (WaitForDnsSdRegisterCalls(calls + 1, 10) || !AnnouncerThreadRuns()) return;
    throw std::runtime_error("the announcer never reached the DNS-SD daemon");
}

PluginHost::~PluginHost() {
    // handle_ is null after UnloadWithoutFinalize, and then finalize_ is not called.
    if (handle_) {
        finalize_();
        dlclose(handle_);
    }
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(shareDir_, ignored);
    unsetenv("QELSHAREDDIR");
}

void PluginHost::UnloadWithoutFinalize() {
    dlclose(handle_);
    handle_ = nullptr;
}

void PluginHost::WriteFile(const std::string& relativePath, std::string_view content) const {
    fs::path path = fs::path(shareDir_) / relativePath;
    fs::create_directories(path.parent_path());
    // The file is opened binary and truncating, so it holds exactly content and replaces any
    // earlier file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Returns the same request so calls can be chained, as Ask and the firmware test do.
webhost::Request& PluginHost::Post(webhost::Request& request, std::string_view formData,
                                   std::string_view contentType) const {
    request.SetMethod("POST");
    request.SetVariable("CONTENT_TYPE", contentType);
    request.AddFormField("form_data", formData);
    return request;
}

// Pads each byte with a zero byte. This is correct UTF-16LE only for ASCII: 'A' becomes 'A'
// followed by 0.
std::string Utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::string Utf16Document(std::string_view hr, std::string_view body) {
    std::string text = "<?xml version='1.0' encoding='utf-16le'?><QelSysAPI_Results hr='";
    text.append(hr).append("' version='00010001'>").append(body).append("</QelSysAPI_Results>");
    return Utf16(text);
}

// With an empty body this gives the declaration, then root with hr and version 00010001, then the
// root's closing tag at once.
std::string Utf8Document(std::string_view root, std::string_view hr, std::string_view body) {
    std::string text = "<?xml version='1.0' encoding='utf-8'?><";
    text.append(root).append(" hr='").append(hr).append("' version='00010001'>").append(body);
    text.append("</").append(root).append(">");
    return text;
}

std::string InUtf16(const std::string& utf8Document) {
    const std::string declaration = "<?xml version='1.0' encoding='utf-8'?>";
    std::string utf8 = utf8Document;
    if (utf8.starts_with(declaration))
        utf8.replace(0, declaration.size(), "<?xml version='1.0' encoding='utf-16le'?>");
    // UTF-16LE needs at most two bytes per UTF-8 byte, so four times the input is ample. Naming
    // UTF-16LE explicitly means iconv writes no byte order mark.
    std::string out(utf8.size() * 4, '\0');
    char *in = utf8.data(), *to = out.data();
    size_t inLeft = utf8.size(), toLeft = out.size();
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    const size_t converted = iconv(cd, &in, &inLeft, &to, &toLeft);
    iconv_close(cd);
    // Text that cannot be converted gives a marker that cannot equal an expected document and
    // shows the input.
    if (converted == static_cast<size_t>(-1)) return "(not UTF-8: " + utf8Document + ")";
    out.resize(out.size() - toLeft);
    return out;
}

std::string Ask(const PluginHost& host, const webhost::RequestMapping& mapping, const std::string& form,
                bool utf8) {
    webhost::Request request;
    // The closing ampersand is needed because the URL decoder ends a pair only at one. Without
    // response_encoding the answer is UTF-16LE, as RunSteps expects.
    host.Run(mapping, host.Post(request, utf8 ? form + "&response_encoding=UTF-8&" : form + "&"));
    return request.Output();
}

std::string DefaultDeviceModel() {
    std::ifstream in(QEL_DEFAULT_DEVICE_MODEL, std::ios::binary);
    // A missing file yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists this process's threads and compares each one's name. qelsysapi-mDns has 14 characters,
// which fits Linux's 15-character limit on thread names.
bool AnnouncerThreadRuns() {
    DIR* tasks = opendir("/proc/self/task");
    bool found = false;
    while (dirent* task = tasks ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "qelsysapi-mDns") found = true;
    }
    if (tasks) closedir(tasks);
    return found;
}

// Declared extern "C" to match the simulator's unmangled symbol. RunSteps reads the count after
// each step.
extern "C" int32_t qelsysSimLiveObjects();

int32_t LiveFrameworkObjects() { return qelsysSimLiveObjects(); }

}  // namespace qel::testing
