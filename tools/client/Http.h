// HTTP to a device through libcurl: form posts and firmware uploads, bounded in time and size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qel::client {

/// Where a device answers and who we are to it.
struct Endpoint {
    std::string host = "127.0.0.1";  // a name, an IPv4 address or "[IPv6]"
    std::string port = "8080";
    std::string user;
    std::string password;
};

/// What came back; `error` is set when no HTTP answer arrived at all.
struct Reply {
    long status = 0;
    std::string contentType;
    std::string body;
    std::string error;
};

/// How long a call may take: every call has a bound, the long poll the device's 30 s and a margin.
enum class Wait { kShort, kLongPoll, kUpload };

using Arguments = std::vector<std::pair<std::string, std::string>>;
/// Called while bytes go out: sent so far and the total.
using Progress = std::function<void(uint64_t sent, uint64_t total)>;

/// The largest answer read; a device that sends more is cut off.
inline constexpr size_t kMaxAnswerBytes = 16u << 20;

/// "K=V&K=V&": the arguments as the service's form decoder reads them, each pair ended by "&",
/// keys and values percent-encoded as UTF-8.
std::string EncodeArguments(const Arguments& arguments);

/// Posts `arguments` as "form_data" to /qelsysapi/MAPPING. A set `stop` ends the call early (Ctrl-C).
Reply PostForm(const Endpoint& endpoint, const std::string& mapping, const Arguments& arguments, Wait wait,
               const std::atomic<bool>* stop = nullptr);

/// The same with FILE attached as a multipart upload under its own base name.
Reply PostUpload(const Endpoint& endpoint, const std::string& mapping, const Arguments& arguments,
                 const std::string& file, const Progress& progress, const std::atomic<bool>* stop = nullptr);

}  // namespace qel::client
