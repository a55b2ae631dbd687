// libcurl behind the client's two kinds of request.
#include "client/Http.h"

#include <curl/curl.h>

#include <memory>

namespace qel::client {

namespace {

// Applies to every request whatever its Wait: it bounds only the connection setup, separately from
// the whole-transfer timeout chosen in Prepare.
constexpr long kConnectSeconds = 10;
// The whole-transfer bound for Wait::kShort, which is also the fallback branch of Prepare's
// choice.
constexpr long kShortSeconds = 30;
// The device answers a wait within 30 s; the margin covers a slow network and a busy host.
constexpr long kLongPollSeconds = 30 + 15;
// An upload may take long on a slow link, but not stall: 30 s below 1 byte/s ends it.
constexpr long kUploadSeconds = 3600;
constexpr long kStallSeconds = 30;

// Shared by Collect and Watch through curl's user pointers, so it must outlive curl_easy_perform;
// stop and progress may be null. tooLarge lets Perform tell the size cutoff apart from any other
// write failure.
struct Transfer {
    Reply* reply;
    const std::atomic<bool>* stop;
    const Progress* progress;
    bool tooLarge = false;
};

// curl's write callback appends each chunk to the reply body. A chunk that would pass the limit is
// dropped whole, so the body never exceeds kMaxAnswerBytes: with 100 bytes of room left, a
// 200-byte chunk is refused and nothing of it is kept.
size_t Collect(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    if (transfer->reply->body.size() + bytes > kMaxAnswerBytes) {
        transfer->tooLarge = true;
        return 0;  // curl ends the transfer
    }
    transfer->reply->body.append(data, bytes);
    return bytes;
}

// curl calls this periodically while a transfer runs, also while no data moves, so a set stop flag
// is seen during a silent long poll too. A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK,
// which Perform reports as "interrupted".
int Watch(void* context, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->stop && transfer->stop->load()) return 1;
    // Progress is reported only once curl knows a nonzero upload size, so a callback never sees a
    // total of 0.
    if (transfer->progress && *transfer->progress && uploadTotal > 0)
        (*transfer->progress)(static_cast<uint64_t>(uploaded), static_cast<uint64_t>(uploadTotal));
    return 0;
}

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// Works byte by byte with uppercase hex, so each UTF-8 byte becomes its own escape: "é" (C3 A9)
// gives "%C3%A9" and a space gives "%20".
std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (Unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// Sets every option the two posts share and returns an empty handle when curl_easy_init fails,
// which both callers check. The Transfer is registered by address, so it must stay alive until
// Perform returns.
Easy Prepare(const Endpoint& endpoint, const std::string& mapping, Transfer& transfer, Wait wait) {
    Easy curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return curl;
    CURL* c = curl.get();
    const std::string url = "http://" + endpoint.host + ":" + endpoint.port + "/qelsysapi/" + mapping;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl must not use signals for its timeouts; the process installs its own SIGINT and
    // SIGTERM handlers.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Plain http only and no redirects, so the answer always comes from the addressed host and
    // path.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    // kLongPoll allows 45 s, kUpload 3600 s, and anything else 30 s.
    curl_easy_setopt(c, CURLOPT_TIMEOUT,
                     wait == Wait::kLongPoll ? kLongPollSeconds : wait == Wait::kUpload ? kUploadSeconds : kShortSeconds);
    // The stall limit is set only for uploads; a long poll legitimately sends nothing while the
    // device waits.
    if (wait == Wait::kUpload) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Watch);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // Without this, curl never calls Watch, and neither stop nor progress would have any effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // An empty user means no authentication; the password is sent only together with a user.
    if (!endpoint.user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, endpoint.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, endpoint.password.c_str());
    }
    return curl;
}

// Checks the size cutoff first, because curl reports it as a write error. Status and content type
// are read only on success. An HTTP error such as 404 is still CURLE_OK, so it lands in status
// with error left empty.
Reply Perform(CURL* curl, Transfer& transfer) {
    Reply& reply = *transfer.reply;
    const CURLcode result = curl_easy_perform(curl);
    if (transfer.tooLarge) {
        reply.error = "the answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
        reply.error = "interrupted";
    } else if (result != CURLE_OK) {
        reply.error = curl_easy_strerror(result);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        const char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        // No Content-Type header leaves type null and contentType empty.
        if (type) reply.contentType = type;
    }
    return reply;
}

}  // namespace

// Every pair ends with "&", including the last, and no arguments give an empty string:
// {{"a","1"},{"b c","é"}} gives "a=1&b%20c=%C3%A9&".
std::string EncodeArguments(const Arguments& arguments) {
    std::string text;
    for (const auto& [key, value] : arguments) text += PercentEncode(key) + '=' + PercentEncode(value) + '&';
    return text;
}

Reply PostForm(const Endpoint& endpoint, const std::string& mapping, const Arguments& arguments, Wait wait,
               const std::atomic<bool>* stop) {
    Reply reply;
    Transfer transfer{&reply, stop, nullptr};
    Easy curl = Prepare(endpoint, mapping, transfer, wait);
    if (!curl) return Reply{0, {}, {}, "libcurl could not start a transfer"};
    // The form's own charset tells the service that the decoded arguments are UTF-8.
    Headers headers(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded; charset=UTF-8"),
                    &curl_slist_free_all);
    // The form is encoded twice, so its "=", "&" and "%" survive as the value of form_data: "a=1&"
    // becomes "form_data=a%3D1%26".
    const std::string body = "form_data=" + PercentEncode(EncodeArguments(arguments));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // curl does not copy POSTFIELDS or the header list; body and headers are locals that stay
    // alive until Perform returns.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return Perform(curl.get(), transfer);
}

Reply PostUpload(const Endpoint& endpoint, const std::string& mapping, const Arguments& arguments,
                 const std::string& file, const Progress& progress, const std::atomic<bool>* stop) {
    Reply reply;
    Transfer transfer{&reply, stop, &progress};
    Easy curl = Prepare(endpoint, mapping, transfer, Wait::kUpload);
    if (!curl) return Reply{0, {}, {}, "libcurl could not start a transfer"};
    Mime mime(curl_mime_init(curl.get()), &curl_mime_free);
    // In the multipart body, form_data holds the single-encoded text, without the second encoding
    // PostForm applies.
    const std::string form = EncodeArguments(arguments);
    curl_mimepart* field = curl_mime_addpart(mime.get());
    curl_mime_name(field, "form_data");
    curl_mime_data(field, form.c_str(), form.size());
    curl_mimepart* image = curl_mime_addpart(mime.get());
    curl_mime_name(image, "image");
    // This fails when the file cannot be used. The Mime and Easy owners free everything on this
    // early return.
    if (curl_mime_filedata(image, file.c_str()) != CURLE_OK)
        return Reply{0, {}, {}, "cannot read " + file};
    curl_mime_type(image, "application/octet-stream");
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    // No "Expect: 100-continue" pause: the host reads or refuses the body as it comes.
    Headers headers(curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    return Perform(curl.get(), transfer);
}

}  // namespace qel::client
