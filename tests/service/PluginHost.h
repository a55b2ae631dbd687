// A test host: loads the built plug-in with dlopen over a temporary shared
// data directory and drives its entry points as the web server does.
#pragma once

#include <string>
#include <string_view>

#include "service/WebhostRuntime.h"
#include "webhost_runtime/Request.h"

namespace qel::testing {

/// The mapping object the host hands to qelsysapiRun.
class Mapping : public webhost::RequestMapping {
public:
    explicit Mapping(const wchar_t* name) : path_(L"/qelsysapi/"), name_(name) { path_.Append(name_); }
    const fnd::WString& MappingPath() const override { return path_; }
    const fnd::WString& MappingName() const override { return name_; }

private:
    fnd::WString path_;
    fnd::WString name_;
};

/// Which runtime library the shared data directory offers the plug-in under
/// "QelWebServer/libwebhost_runtime.so". kCopy is a copy of the runtime the
/// plug-in is linked with: the same code, loaded as a library of its own.
enum class RuntimeVariant { kMissing, kAll, kNone, kEncryptKeyOnly, kNoMime, kCopy };

/// How a new host treats the plug-in's DNS-SD announcer.
enum class Announcer {
    // The test program's locator (QELLOCATORPORT) maps the web server to
    // port 8080, and the host waits until the announcer has reached the
    // DNS-SD daemon: from then on it holds no framework object.
    kAwait,
    // The test has set up the locator and the daemon itself; no wait.
    kAsSetUp,
};

/// A fresh shared data directory (QELSHAREDDIR points at it) with a device
/// model and a runtime variant, and the plug-in loaded and initialised.
class PluginHost {
public:
    explicit PluginHost(RuntimeVariant variant = RuntimeVariant::kAll,
                        std::string_view deviceModel = R"({"experts": []})", Announcer announcer = Announcer::kAwait);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    const std::string& ShareDir() const { return shareDir_; }
    /// Writes a file under the shared data directory (parents created).
    void WriteFile(const std::string& relativePath, std::string_view content) const;

    /// Starts the plug-in again; with Announcer::kAwait, waits as at construction.
    void Init() const;
    void Run(const webhost::RequestMapping& mapping, webhost::Request& request) const {
        run_(const_cast<webhost::RequestMapping*>(&mapping), &request);
    }
    void Finalize() const { finalize_(); }
    /// Unloads the plug-in without finalising it, as a host may.
    void UnloadWithoutFinalize();
    void Pause() const { pause_(); }
    void Resume() const { resume_(); }

    /// An API request as a client sends one: POST with one "form_data" field.
    webhost::Request& Post(webhost::Request& request, std::string_view formData,
                           std::string_view contentType = "application/x-www-form-urlencoded") const;

private:
    std::string shareDir_;
    Announcer announcer_ = Announcer::kAwait;
    void* handle_ = nullptr;
    void (*init_)() = nullptr;
    void (*run_)(webhost::RequestMapping*, void*) = nullptr;
    void (*finalize_)() = nullptr;
    void (*pause_)() = nullptr;
    void (*resume_)() = nullptr;
};

/// The bytes of an ASCII text in UTF-16LE, as the plug-in answers by default.
std::string Utf16(std::string_view ascii);

/// The whole default-encoded result document around `body`.
std::string Utf16Document(std::string_view hr, std::string_view body = "");

/// A UTF-8 result document with the root `root`.
std::string Utf8Document(std::string_view root, std::string_view hr, std::string_view body = "");

/// The document in the other encoding: a UTF-8 result document (as the
/// tests write them) as the plug-in answers it in UTF-16LE, converted by the
/// system's iconv.
std::string InUtf16(const std::string& utf8Document);

/// The answer to an API request with the form text `form`, in UTF-8 or, with
/// `utf8` false, in the default UTF-16LE.
std::string Ask(const PluginHost& host, const webhost::RequestMapping& mapping, const std::string& form,
                bool utf8 = true);

/// The model the dev host's simulated device serves by default.
std::string DefaultDeviceModel();

/// Whether the plug-in's announcer thread runs in this process.
bool AnnouncerThreadRuns();

/// Number of framework objects alive in the simulated device.
int32_t LiveFrameworkObjects();

}  // namespace qel::testing
