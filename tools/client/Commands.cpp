// The commands of qelsysapi: each turns its arguments into form posts and the answers into output.
#include "client/Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "client/Answer.h"
#include "client/Discover.h"
#include "client/Http.h"
#include "client/Output.h"
#include "client/Statuses.h"

namespace qel::client {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

/// A wrong command line: told with the command's usage, exit status 2.
struct UsageError : ClientError {
    using ClientError::ClientError;
};

/// A failure status in a document: its output may already be printed.
struct DeviceFailure : ClientError {
    // Carries the answer's negative hr in its message. Check and ShownAsXml throw it after any
    // output is printed, so the command exits 1 with that output kept.
    explicit DeviceFailure(int32_t hr) : ClientError("the device answered " + DescribeStatus(hr)) {}
};

// Chosen once in Run from --xml and --json; table is the default.
enum class Format { kTable, kXml, kJson };

// One per run, handed to every command. Run fills format and user, SetHost the host and port, and
// Authenticate the credentials. `stop` is the Ctrl-C flag that Pause and every request poll.
struct Session {
    Endpoint endpoint;
    std::optional<std::string> user;  // --user as given
    // Lets Authenticate settle credentials, and prompt, at most once per run.
    bool authenticated = false;       // credentials settled
    Format format = Format::kTable;
    std::ostream& out;
    std::ostream& err;
    const std::atomic<bool>& stop;
};

// A row of kCommands. Run finds the row by `name`, prints `synopsis` and `help`, and calls `run`
// with the arguments that follow the command's name.
struct Command {
    const char* name;
    const char* synopsis;
    const char* help;
    void (*run)(Session&, std::vector<std::string>&);
};

// ---- arguments ----

// Takes "--flag" out of `args`; true when it was there.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag) {
    // Only the first occurrence is removed. A repeated flag stays in `args`, where NoMoreOptions
    // reports it as unknown.
    for (auto it = args.begin(); it != args.end(); ++it)
        if (*it == flag) {
            args.erase(it);
            return true;
        }
    return false;
}

// Takes every "--option VALUE" and "--option=VALUE" out of `args`; the last one counts.
std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& option) {
    std::optional<std::string> value;
    for (auto it = args.begin(); it != args.end();) {
        // An option as the last word has no value, which is a usage error.
        if (*it == option) {
            if (it + 1 == args.end()) throw UsageError(option + " needs a value");
            value = *(it + 1);
            // Both words are erased, and the scan continues from what followed them.
            it = args.erase(it, it + 2);
        } else if (it->compare(0, option.size() + 1, option + "=") == 0) {
            value = it->substr(option.size() + 1);
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    return value;
}

void NoMoreOptions(const std::vector<std::string>& args) {
    // Anything of two or more characters starting with '-' is refused, so a negative number cannot
    // stand alone as an argument; a lone "-" passes.
    for (const std::string& arg : args)
        if (arg.size() > 1 && arg[0] == '-') throw UsageError("unknown option " + arg);
}

std::string Hex(uint32_t value, int digits = 0) {
    char text[16];
    // "%0*X" pads to `digits` with zeros, and 0 means no padding: Hex(0x7001, 8) is "00007001" and
    // Hex(0x7001) is "7001". Eight hex digits and the NUL fit the buffer.
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// "7001", "0x7001": at most eight hexadecimal digits.
uint32_t ParseTag(const std::string& text) {
    // Strips one "0x" or "0X" prefix; "0x" alone leaves nothing and is refused.
    std::string digits = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? text.substr(2) : text;
    // At most eight hex digits keeps the value within 32 bits, so the cast after stoul loses
    // nothing.
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("a tag is hexadecimal, at most 8 digits: '" + text + "'");
    return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
}

// Same checks as ParseTag, but a bad value here is the device's fault. It is therefore a
// ClientError (exit 1) rather than a UsageError (exit 2).
uint32_t ParseHexAttribute(const Element& element, const std::string& name) {
    const std::string* text = element.Attribute(name);
    if (!text || text->empty() || text->size() > 8 || text->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw ClientError("the device's answer lacks a hexadecimal '" + name + "' in <" + element.name + ">");
    return static_cast<uint32_t>(std::stoul(*text, nullptr, 16));
}

/// "//localhost/EXPERT/ITEM" or "EXPERT/ITEM" (either part may be a comma-separated list) as the
/// service's "Plugins" and "Items" arguments.
Arguments ItemArguments(const std::string& locator) {
    // Worked through: "//localhost/EXPERT/ITEM" leaves the path "EXPERT/ITEM", giving
    // Plugins=EXPERT and Items=ITEM. "EXPERT" or "EXPERT/" gives only Plugins. "//localhost" alone
    // gives no arguments at all, so the request covers the whole device.
    std::string path = locator;
    if (path.compare(0, 2, "//") == 0) {
        const size_t slash = path.find('/', 2);
        // The host part sits between "//" and the next slash; anything but localhost is refused.
        if (path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2) != "localhost")
            throw UsageError("an item locator names //localhost, the device itself: '" + locator + "'");
        path = slash == std::string::npos ? "" : path.substr(slash + 1);
    }
    const size_t slash = path.find('/');
    Arguments arguments;
    if (path.empty()) return arguments;
    // A second slash after the first means a third segment, which the locator form does not allow.
    if (slash != std::string::npos && path.find('/', slash + 1) != std::string::npos)
        throw UsageError("an item locator is EXPERT/ITEM: '" + locator + "'");
    arguments.emplace_back("Plugins", path.substr(0, slash));
    if (slash != std::string::npos && slash + 1 < path.size()) arguments.emplace_back("Items", path.substr(slash + 1));
    return arguments;
}

// ---- talking to the device ----

std::string ReadSecret(const std::string& prompt) {
    // Opens the controlling terminal rather than stdin, so piped input never feeds the password.
    // Without a terminal the empty result makes Authenticate fail.
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return {};
    termios saved{};
    // When the descriptor is not a terminal, echo is left alone; it is restored only when it was
    // changed.
    const bool terminal = tcgetattr(tty, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input typed before the prompt appeared.
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] ssize_t shown = write(tty, prompt.data(), prompt.size());
    std::string secret;
    char c = 0;
    while (secret.size() < 1024 && read(tty, &c, 1) == 1 && c != '\n') secret += c;
    if (terminal) tcsetattr(tty, TCSAFLUSH, &saved);
    // With echo off, the user's Enter produced no line break, so this supplies one.
    shown = write(tty, "\n", 1);
    close(tty);
    return secret;
}

// The password comes from --user, QELSYSAPI_PASSWORD or a prompt, in that order; never from a
// command line that others can read in the process list unless the user put it there.
void Authenticate(Session& session) {
    // Credentials are settled once; later calls return at once.
    if (session.authenticated) return;
    const char* envUser = std::getenv("QELSYSAPI_USER");
    // Precedence is --user, then QELSYSAPI_USER, then the user "qel" with no password.
    std::string credentials = session.user ? *session.user : envUser ? envUser : "qel";
    const size_t colon = credentials.find(':');
    // Splits at the first colon, so the password may itself contain colons. "admin:a:b" gives user
    // "admin" and password "a:b", while "admin:" sets an empty password without prompting.
    session.endpoint.user = credentials.substr(0, colon);
    if (colon != std::string::npos) {
        session.endpoint.password = credentials.substr(colon + 1);
    } else if (const char* password = std::getenv("QELSYSAPI_PASSWORD")) {
        session.endpoint.password = password;
    } else {
        // Reached only when there is no colon, so the prompt shows the bare user name.
        session.endpoint.password = ReadSecret("Password for " + credentials + " at " + session.endpoint.host + ": ");
        // Only a prompted password must be non-empty; an empty QELSYSAPI_PASSWORD is taken as
        // given.
        if (session.endpoint.password.empty())
            throw ClientError("no password: give --user USER:PASSWORD, set QELSYSAPI_PASSWORD or type it at the prompt");
    }
    session.authenticated = true;
}

// Used only in messages about a device that gave no answer.
std::string Where(const Session& session) {
    return "http://" + session.endpoint.host + ":" + session.endpoint.port + "/";
}

// One request; an answer that is not a result document is a failure here. The caller judges "hr".
Answer Call(Session& session, const std::string& mapping, const Arguments& arguments, Wait wait = Wait::kShort) {
    // The "Server" mapping is used without credentials. Any other mapping first settles them,
    // which may prompt.
    if (mapping != "Server") Authenticate(session);
    const Reply reply = PostForm(session.endpoint, mapping, arguments, wait, &session.stop);
    // Transport failures come back in `error`, and a non-200 status is named by
    // DescribeHttpStatus. Only then is the body parsed, which throws for anything that is not a
    // result document.
    if (!reply.error.empty()) throw ClientError("no answer from " + Where(session) + ": " + reply.error);
    if (reply.status != 200) throw ClientError(DescribeHttpStatus(reply.status));
    return ParseAnswer(reply.body, reply.contentType);
}

// For --xml: the document, whatever its status. True when the caller is done.
bool ShownAsXml(Session& session, const Answer& answer) {
    // In XML format the document is printed even when hr reports failure; DeviceFailure still
    // makes the exit status 1.
    if (session.format != Format::kXml) return false;
    session.out << Printable(answer.document, true) << '\n';
    if (answer.hr < 0) throw DeviceFailure(answer.hr);
    return true;
}

void Check(const Answer& answer) {
    // Only a negative hr is failure. 0 and positive values, such as 1, which several callers read
    // as a distinct outcome, pass.
    if (answer.hr < 0) throw DeviceFailure(answer.hr);
}

void PrintJson(Session& session, const json& value) {
    // Indented by two; invalid UTF-8 from the device is replaced instead of making dump throw.
    session.out << value.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

// Only <URI> elements directly under the parent's first <URIs> child count, each as its text.
std::vector<std::string> UriList(const Element& parent) {
    std::vector<std::string> uris;
    if (const Element* list = parent.Child("URIs"))
        for (const Element& uri : list->children)
            if (uri.name == "URI") uris.push_back(uri.text);
    return uris;
}

std::vector<std::string> DetailLines(const Answer& answer) {
    std::vector<std::string> lines;
    const Element* detail = answer.root.Child("DetailedResult");
    if (!detail) return lines;
    std::string text = detail->text;
    // Splitting on '\n' and stripping a trailing '\r' handles both line endings: "a\r\nb\n" gives
    // {"a", "b"}. The loop ends when start reaches the size, so a final newline adds no empty
    // line, while blank lines in the middle stay.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

void PrintDetail(Session& session, const Answer& answer, json extra = json::object()) {
    const std::vector<std::string> lines = DetailLines(answer);
    if (session.format == Format::kJson) {
        // hr is shown as its 32-bit pattern in hex, so -1 appears as "FFFFFFFF".
        extra["status"] = Hex(static_cast<uint32_t>(answer.hr));
        extra["detail"] = lines;
        PrintJson(session, extra);
        return;
    }
    // In table format each detail line is printed through Printable.
    for (const std::string& line : lines) session.out << Printable(line) << '\n';
}

// ---- property values ----

const char* const kTypeNames[] = {"?", "int1", "int2", "unsigned", "double", "guid", "string", "time"};
// 7 is the index of "time" in kTypeNames. Codes 1 to 7 follow the same indices in JsonValue and
// FormValue.
constexpr uint32_t kTypeTime = 7;
// Seconds from 1904-01-01, the device's epoch, to 1970-01-01, both UTC.
constexpr int64_t kSeconds1904To1970 = 2082844800;

// Codes past the table are named by number, so 9 gives "type 9".
std::string TypeName(uint32_t type) { return type < 8 ? kTypeNames[type] : "type " + std::to_string(type); }

// The device writes a time as four hexadecimal words: the fraction's low and high half, then the
// seconds' (since 1904, UTC). Shown as UTC, whole seconds unless the fraction says otherwise.
std::string TimeText(const std::string& words) {
    unsigned int w[4] = {};
    char rest = 0;
    // Exactly four hex words are required. A fifth token makes sscanf return 5, and the text is
    // shown as it came.
    if (std::sscanf(words.c_str(), "%X %X %X %X %c", &w[0], &w[1], &w[2], &w[3], &rest) != 4) return words;
    // Worked example: the words "0 0 7C25B081 0" give 0x7C25B081 = 2082844801 seconds since 1904.
    // Minus the offset that leaves 1, shown as "1970-01-01T00:00:01Z".
    const int64_t seconds = static_cast<int64_t>(static_cast<uint64_t>(w[3]) << 32 | w[2]) - kSeconds1904To1970;
    const time_t unix = static_cast<time_t>(seconds);
    tm utc{};
    // A year gmtime_r cannot represent leaves the words unchanged.
    if (!gmtime_r(&unix, &utc)) return words;
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = text;
    // The fraction is a 64-bit binary fraction of a second. Multiplying by a million in 128 bits
    // and keeping the high 64 bits gives truncated microseconds, so a fraction of
    // 0x8000000000000000 gives ".500000".
    const uint64_t fraction = static_cast<uint64_t>(w[1]) << 32 | w[0];
    // A zero fraction prints whole seconds only.
    if (fraction) {
        std::snprintf(text, sizeof text, ".%06llu",
                      static_cast<unsigned long long>((static_cast<unsigned __int128>(fraction) * 1000000) >> 64));
        out += text;
    }
    return out + "Z";
}

// "2026-03-14T09:26:53Z" (or with a space, without the Z: UTC all the same) to the device's words.
std::optional<std::string> TimeWords(const std::string& text) {
    tm utc{};
    char separator = 0;
    char zone = 0;
    // Returns 7 when the text ends after the seconds and 8 when one more character follows; only
    // 'Z' is accepted as that character.
    const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                                   &separator, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &zone);
    // The separator must be 'T' or a space; "%c" reads it verbatim.
    if ((fields != 7 && !(fields == 8 && zone == 'Z')) || (separator != 'T' && separator != ' ')) return std::nullopt;
    // tm counts years from 1900 and months from 0.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC and normalises out-of-range ones, so month 13 becomes January
    // of the next year. The 1904 offset is then added, so "1970-01-01T00:00:01Z" becomes
    // 2082844801.
    const int64_t seconds = static_cast<int64_t>(timegm(&utc)) + kSeconds1904To1970;
    const auto bits = static_cast<uint64_t>(seconds);
    // The inverse of TimeText's layout: two zero fraction words, then the seconds' low and high
    // word, e.g. "0 0 7C25B081 0".
    return "0 0 " + Hex(static_cast<uint32_t>(bits)) + " " + Hex(static_cast<uint32_t>(bits >> 32));
}

json JsonValue(uint32_t type, const std::string& text) {
    try {
        // Types 1 and 2 become signed JSON numbers, 3 unsigned, 4 a double and 7 a UTC time
        // string; anything else stays text.
        switch (type) {
            case 1:
            case 2: return std::stoll(text);
            case 3: return std::stoull(text);
            case 4: return std::stod(text);
            case kTypeTime: return TimeText(text);
            default: return text;
        }
    } catch (const std::exception&) {
        return text;  // a number the device wrote badly is still shown as it came
    }
}

// The user's value as the form text of `type`; throws UsageError when it is not one.
std::string FormValue(uint32_t tag, uint32_t type, const std::string& value) {
    // Declared to return a string so that `return refuse(...)` compiles where a value is expected;
    // it always throws.
    auto refuse = [&](const char* what) -> std::string {
        throw UsageError("0x" + Hex(tag, 8) + " takes " + what + ": '" + value + "'");
    };
    auto integer = [&](long long low, long long high) {
        size_t used = 0;
        long long number = 0;
        try {
            // Base 10 only. A value out of range for long long throws, and the catch turns that
            // into a refusal.
            number = std::stoll(value, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        // The whole text must be consumed, so "12abc" is refused. The range keeps the value to 32
        // bits, so "4294967296" fails for type 3.
        if (used != value.size() || number < low || number > high) refuse("a 32-bit integer");
        // Rendered again from the parsed number, so "+007" goes to the device as "7".
        return std::to_string(number);
    };
    switch (type) {
        case 1:
        case 2: return integer(INT32_MIN, INT32_MAX);
        case 3:
            // Caught ahead of the range check so the message says unsigned, and so that "-0" is
            // refused as well.
            if (!value.empty() && value[0] == '-') refuse("an unsigned 32-bit integer");
            return integer(0, UINT32_MAX);
        case 4: {
            size_t used = 0;
            try {
                std::stod(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // Once the text parses completely it is sent as typed, not reformatted: "1e3" stays
            // "1e3".
            if (used != value.size() || value.empty()) refuse("a number");
            return value;
        }
        case kTypeTime:
            if (auto words = TimeWords(value)) return *words;
            return refuse("a UTC time, YYYY-MM-DDThh:mm:ssZ");
        // Strings, GUIDs and unknown types are sent verbatim.
        default: return value;
    }
}

// One <Property> of a bag: its hex tag and type attributes parsed, and its value kept as the
// device's text.
struct Property {
    uint32_t tag;
    uint32_t type;
    std::string value;
};

std::vector<Property> ReadBag(const Element& bag) {
    std::vector<Property> properties;
    // Other children of the bag are skipped. A Property without a valid hex tag or type throws.
    for (const Element& element : bag.children)
        if (element.name == "Property")
            properties.push_back({ParseHexAttribute(element, "tag"), ParseHexAttribute(element, "type"), element.text});
    return properties;
}

// ---- commands ----

void RunExperts(Session& session, std::vector<std::string>& args) {
    NoMoreOptions(args);
    if (!args.empty()) throw UsageError("experts takes no arguments");
    // Listing experts is a read, sent on the unauthenticated "Server" mapping.
    const Answer answer = Call(session, "Server", {{"Function", "EnumSystemExperts"}});
    // In XML format the document is the whole output; the table and JSON are built only otherwise.
    if (ShownAsXml(session, answer)) return;
    Check(answer);
    Table table({"NAME", "DISPLAY NAME", "VERSION", "PRODUCT ID"});
    json list = json::array();
    if (const Element* experts = answer.root.Child("SystemExperts"))
        for (const Element& expert : experts->children) {
            auto get = [&](const char* name) { return expert.Attribute(name) ? *expert.Attribute(name) : ""; };
            table.Add({get("programmaticName"), get("productDisplayName"), get("productVersion"), get("productID")});
            list.push_back({{"name", get("programmaticName")}, {"displayName", get("productDisplayName")},
                            {"version", get("productVersion")}, {"productId", get("productID")}});
        }
    if (session.format == Format::kJson) return PrintJson(session, list);
    table.Print(session.out);
}

void RunItems(Session& session, std::vector<std::string>& args) {
    NoMoreOptions(args);
    if (args.size() > 2) throw UsageError("items takes at most PLUGINS and ITEMS");
    Arguments arguments{{"Function", "SearchForItemNames"}};
    // Both lists go to the device as typed, comma lists included, without ItemArguments' locator
    // checks.
    if (!args.empty()) arguments.emplace_back("Plugins", args[0]);
    if (args.size() == 2) arguments.emplace_back("Items", args[1]);
    const Answer answer = Call(session, "Server", arguments);
    if (ShownAsXml(session, answer)) return;
    Check(answer);
    const std::vector<std::string> uris = UriList(answer.root);
    // JSON prints an empty array when no items are found. The table format instead notes it on
    // stderr and still exits 0.
    if (session.format == Format::kJson) return PrintJson(session, uris);
    if (uris.empty()) {
        session.err << "qelsysapi: no items found\n";
        return;
    }
    Table table({"URI"});
    for (const std::string& uri : uris) table.Add({uri});
    table.Print(session.out);
}

void RunGet(Session& session, std::vector<std::string>& args) {
    NoMoreOptions(args);
    if (args.empty()) throw UsageError("get needs an ITEM");
    Arguments arguments = ItemArguments(args[0]);
    // One word asks for all properties; further words ask for only those tags, read afresh.
    if (args.size() == 1) {
        arguments.emplace_back("Function", "GetPropertiesOfItem");
    } else {
        arguments.emplace_back("Function", "PopulateOrRefreshProperties");
        arguments.emplace_back("AllowAsyncNotification", "0");
        // Counts and tags go out as unpadded hex: "get X 7001 0x10" sends NbrTags=2, Tag_0=7001
        // and Tag_1=10.
        arguments.emplace_back("NbrTags", Hex(static_cast<uint32_t>(args.size() - 1)));
        for (size_t i = 1; i < args.size(); ++i)
            arguments.emplace_back("Tag_" + std::to_string(i - 1), Hex(ParseTag(args[i])));
    }
    const Answer answer = Call(session, "Server", arguments);
    if (ShownAsXml(session, answer)) return;
    Check(answer);
    const Element* bag = answer.root.Child("PropertyBag");
    // An answer without a <PropertyBag> shows as an empty table or an empty JSON array.
    const std::vector<Property> properties = bag ? ReadBag(*bag) : std::vector<Property>{};
    if (session.format == Format::kJson) {
        json list = json::array();
        for (const Property& p : properties)
            list.push_back({{"tag", "0x" + Hex(p.tag, 8)}, {"type", TypeName(p.type)}, {"value", JsonValue(p.type, p.value)}});
        return PrintJson(session, list);
    }
    Table table({"TAG", "TYPE", "VALUE"});
    for (const Property& p : properties)
        table.Add({"0x" + Hex(p.tag, 8), TypeName(p.type), p.type == kTypeTime ? TimeText(p.value) : p.value});
    table.Print(session.out);
}

void RunSet(Session& session, std::vector<std::string>& args) {
    // Taken out before NoMoreOptions, which would otherwise reject it as unknown.
    const bool validateOnly = TakeFlag(args, "--validate-only");
    NoMoreOptions(args);
    if (args.size() < 2) throw UsageError("set needs an ITEM and at least one TAG=VALUE");
    const Arguments item = ItemArguments(args[0]);

    // The types come from the device: a value is sent as the type its property has.
    Arguments read = item;
    // A read comes before the write. Each value is converted to the type the device reports, so a
    // tag the item lacks is refused before anything changes.
    read.emplace_back("Function", "GetPropertiesOfItem");
    const Answer current = Call(session, "Server", read);
    Check(current);
    std::map<uint32_t, uint32_t> types;
    if (const Element* bag = current.root.Child("PropertyBag"))
        for (const Property& p : ReadBag(*bag)) types[p.tag] = p.type;

    Arguments arguments = item;
    arguments.emplace_back("Function", "PersistPropertyChanges");
    arguments.emplace_back("Version", "00010001");  // times as the four words the device writes
    arguments.emplace_back("ValidateOnly", validateOnly ? "1" : "0");
    const auto count = static_cast<uint32_t>(args.size() - 1);
    // The same count goes out under both names, and each change repeats its tag under Tag_i and
    // Tag_0_i.
    arguments.emplace_back("NbrTags", Hex(count));
    arguments.emplace_back("NbrTags_0", Hex(count));
    for (uint32_t i = 0; i < count; ++i) {
        const std::string& assignment = args[i + 1];
        const size_t equals = assignment.find('=');
        // Any bad assignment throws before the write is sent, so a partial set of changes never
        // goes out.
        if (equals == std::string::npos) throw UsageError("a change is TAG=VALUE: '" + assignment + "'");
        const uint32_t tag = ParseTag(assignment.substr(0, equals));
        const auto type = types.find(tag);
        // An unknown tag is a ClientError, exit 1, since the device's own list decides.
        if (type == types.end()) throw ClientError(args[0] + " has no property 0x" + Hex(tag, 8));
        const std::string index = std::to_string(i);
        arguments.emplace_back("Tag_" + index, Hex(tag));
        arguments.emplace_back("Tag_0_" + index, Hex(tag));
        arguments.emplace_back("Type_0_" + index, Hex(type->second));
        // FormValue refuses, naming the tag, a value that does not fit the type.
        arguments.emplace_back("Value_0_" + index, FormValue(tag, type->second, assignment.substr(equals + 1)));
    }
    // The first call on an authenticated mapping, so any password prompt comes here, after the
    // read and all checks.
    const Answer answer = Call(session, "ServerAuthenticated", arguments);
    if (ShownAsXml(session, answer)) return;
    const Element* persisted = answer.root.Child("PersistChanges");
    // A restart is needed when requiresRestart exists and is anything but "0".
    const bool restart = persisted && persisted->Attribute("requiresRestart") &&
                         *persisted->Attribute("requiresRestart") != "0";
    // The device's detail is printed before Check, so a refused change still shows why.
    PrintDetail(session, answer, {{"requiresRestart", restart}});
    // The restart note appears only in table format and only on success; JSON carries the same
    // fact as requiresRestart.
    if (restart && session.format == Format::kTable && answer.hr >= 0)
        session.out << "The device must restart for this to take effect (qelsysapi reset).\n";
    Check(answer);
}

void RunRename(Session& session, std::vector<std::string>& args) {
    // Both flags come out before NoMoreOptions, and giving both is refused below.
    const bool allowClash = TakeFlag(args, "--allow-clash");
    const bool checkOnly = TakeFlag(args, "--check-only");
    NoMoreOptions(args);
    if (args.size() != 2 || (allowClash && checkOnly))
        throw UsageError("rename needs an ITEM and an ALIAS, and at most one of --allow-clash and --check-only");
    Arguments arguments = ItemArguments(args[0]);
    arguments.emplace_back("Function", "RenameAlias");
    arguments.emplace_back("ItemName", args[1]);
    // --allow-clash sends 0, --check-only sends 2, and the default, which refuses a clash, sends
    // 1.
    arguments.emplace_back("RenameValidationMode", allowClash ? "0" : checkOnly ? "2" : "1");
    const Answer answer = Call(session, "ServerAuthenticated", arguments);
    if (ShownAsXml(session, answer)) return;
    const Element* result = answer.root.Child("RenameAliasResult");
    // The first URI is the item renamed. The second, when present, is the item that already has
    // the alias.
    const std::vector<std::string> uris = result ? UriList(*result) : std::vector<std::string>{};
    const std::string item = uris.empty() ? "" : uris[0];
    const std::string other = uris.size() > 1 ? uris[1] : "";
    // A check-only run never renames, even on success.
    const bool renamed = answer.hr >= 0 && !checkOnly;
    if (session.format == Format::kJson) {
        // JSON is printed for failures too, and clashesWith is null when no other item was named.
        // Check below still turns a failure into exit 1.
        PrintJson(session, {{"status", Hex(static_cast<uint32_t>(answer.hr))}, {"item", item}, {"alias", args[1]},
                            {"renamed", renamed}, {"clashesWith", other.empty() ? json() : json(other)}});
    } else if (answer.hr >= 0) {
        const std::string alias = "'" + Printable(args[1]) + "'";
        if (checkOnly)
            session.out << (other.empty() ? alias + " is free for " + Printable(item)
                                          : alias + " is already the alias of " + Printable(other))
                        << '\n';
        else
            session.out << Printable(item) << " is now " << alias
                        << (other.empty() ? "" : ", as is " + Printable(other)) << '\n';
    } else if (!other.empty()) {
        // On failure only a named clash is explained here; the status itself comes from Check's
        // DeviceFailure.
        session.err << "qelsysapi: '" << Printable(args[1]) << "' is already the alias of " << Printable(other) << '\n';
    }
    Check(answer);
}

// Sleeps up to `wait`, less when Ctrl-C comes.
void Pause(const Session& session, std::chrono::milliseconds wait) {
    // Polls the flag every 50 ms, so Ctrl-C ends the wait within about that time. The last sleep
    // can overrun `wait` by up to 50 ms.
    for (auto end = std::chrono::steady_clock::now() + wait; !session.stop && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
}

const char* ReasonName(uint32_t reason) {
    // Reason codes 1 to 4 have names; any other code, 0 included, is "other".
    switch (reason) {
        case 1: return "changed";
        case 2: return "renamed";
        case 3: return "firmware";
        case 4: return "reset";
        default: return "other";
    }
}

// The URIs that `locators` name now; an alias may name an item whose URI says otherwise.
std::vector<std::string> ResolveItems(Session& session, const std::vector<std::string>& locators) {
    std::vector<std::string> uris;
    // An empty list yields no URIs, which RunWatch takes as watching every item.
    for (const std::string& locator : locators) {
        Arguments arguments = ItemArguments(locator);
        arguments.emplace_back("Function", "SearchForItemNames");
        const Answer answer = Call(session, "Server", arguments);
        Check(answer);
        // hr 1 passes Check as success but means nothing matched.
        if (answer.hr == 1) throw ClientError("no item " + locator);
        // A locator listing several experts or items may add several URIs.
        for (std::string& uri : UriList(answer.root)) uris.push_back(std::move(uri));
    }
    return uris;
}

std::optional<std::string> Register(Session& session) {
    const Answer answer = Call(session, "Server", {{"Function", "RegisterNotifications"}});
    Check(answer);
    const Element* context = answer.root.Child("NotificationContext");
    if (!context) throw ClientError("the device's answer lacks <NotificationContext>");
    // The context must be valid hex and nonzero. It is returned unpadded, ready for the Context
    // field.
    const uint32_t value = ParseHexAttribute(*context, "context");
    if (value == 0) throw ClientError("the device handed out no notification context");
    return Hex(value);
}

void RunWatch(Session& session, std::vector<std::string>& args) {
    const std::optional<std::string> countText = TakeOption(args, "--count");
    NoMoreOptions(args);
    // -1 means no limit.
    long limit = -1;
    if (countText) {
        char* end = nullptr;
        limit = std::strtol(countText->c_str(), &end, 10);
        // strtol must consume the whole text, so "5x", "0" and an empty value are refused. An
        // empty value leaves end at the terminator and limit at 0.
        if (*end || limit < 1) throw UsageError("--count takes a positive number");
    }
    const std::vector<std::string> watched = ResolveItems(session, args);
    // A notification matters when any of its URIs is a watched one, or is "//localhost"; with
    // nothing watched, every notification matches.
    auto concerns = [&](const std::vector<std::string>& uris) {
        if (watched.empty()) return true;
        for (const std::string& uri : uris)
            for (const std::string& mine : watched)
                if (uri == mine || uri == "//localhost") return true;
        return false;
    };

    // The first registration sits outside the retry loop. A failure here ends the command with
    // exit 1, while later failures are retried.
    std::optional<std::string> context = Register(session);
    session.err << "qelsysapi: watching " << (watched.empty() ? "every item" : "the items given")
                << " (Ctrl-C to stop)" << std::endl;
    long shown = 0;
    // Ends on Ctrl-C or once --count changes have been printed.
    while (!session.stop && (limit < 0 || shown < limit)) {
        if (!context) {
            try {
                context = Register(session);
                session.err << "qelsysapi: registered again; changes made meanwhile are not shown" << std::endl;
            } catch (const ClientError& error) {
                if (session.stop) break;
                session.err << "qelsysapi: " << error.what() << "; trying again" << std::endl;
                // Waits two seconds between attempts while registration fails. Pause returns early
                // on Ctrl-C, and the loop test then ends the loop.
                Pause(session, 2s);
                continue;
            }
        }
        // Sent directly instead of through Call, so transport and parse failures are caught below.
        // They lead to registering again instead of ending the command.
        const Reply reply = PostForm(session.endpoint, "Server", {{"Function", "WaitForNotification"}, {"Context", *context}},
                                     Wait::kLongPoll, &session.stop);
        // An interrupted long poll carries no answer worth reading.
        if (session.stop) break;
        std::optional<Answer> answer;
        try {
            if (!reply.error.empty()) throw ClientError("no answer from " + Where(session) + ": " + reply.error);
            if (reply.status != 200) throw ClientError(DescribeHttpStatus(reply.status));
            answer = ParseAnswer(reply.body, reply.contentType);
        } catch (const ClientError& error) {
            // A restarted device forgot the registration; one that is down answers nothing for a while.
            session.err << "qelsysapi: " << error.what() << "; registering again" << std::endl;
            context.reset();
            Pause(session, 1s);
            continue;
        }
        if (answer->hr == 1) continue;  // the device's 30 s passed without a change
        // A negative hr means the registration has ended. It is retried at once, without the pause
        // a transport failure gets.
        if (answer->hr < 0) {
            session.err << "qelsysapi: the registration ended (" << DescribeStatus(answer->hr) << "); registering again"
                        << std::endl;
            context.reset();
            continue;
        }
        // The time printed is the client's local clock when the answer arrived, not a time the
        // device sent.
        char now[32];
        const time_t seconds = std::time(nullptr);
        tm local{};
        localtime_r(&seconds, &local);
        std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S", &local);
        // A lost-notifications note is printed on its own line; the same answer's reason is still
        // handled below.
        if (const Element* lost = answer->root.Child("NotificationsLost")) {
            const std::string count = lost->Attribute("count") ? *lost->Attribute("count") : "?";
            if (session.format == Format::kJson)
                session.out << json({{"time", now}, {"lost", count}}).dump(-1, ' ', false, json::error_handler_t::replace);
            else
                session.out << now << "  lost " << Printable(count) << " changes: read afresh what you watch";
            session.out << std::endl;
        }
        const Element* reasonElement = answer->root.Child("NotifyReason");
        // An answer with no reason prints nothing more and is not counted.
        if (!reasonElement) continue;
        const uint32_t reason = ParseHexAttribute(*reasonElement, "reason");
        const std::vector<std::string> uris = UriList(answer->root);
        // Changes to other items are skipped and not counted toward --count.
        if (!concerns(uris)) continue;
        if (session.format == Format::kJson) {
            session.out << json({{"time", now}, {"reason", reason}, {"reasonName", ReasonName(reason)}, {"items", uris}})
                               .dump(-1, ' ', false, json::error_handler_t::replace);
        } else {
            std::string items;
            for (const std::string& uri : uris) items += (items.empty() ? "" : " ") + Printable(uri);
            session.out << now << "  " << ReasonName(reason) << "  " << items;
        }
        session.out << std::endl;
        // Only printed changes count toward --count.
        ++shown;
    }
    // A context exists here unless the loop ended while registering again. The unregistration's
    // reply is not checked.
    if (context) {
        // A fresh flag: Ctrl-C, which got us here, must not cut the unregistration short.
        static const std::atomic<bool> never{false};
        PostForm(session.endpoint, "Server", {{"Function", "UnregisterNotifications"}, {"Context", *context}},
                 Wait::kShort, &never);
    }
}

// ---- firmware ----

const char* const kStateNames[] = {"idle", "prepared", "writing", "erasing", "awaiting restart", "erased"};

// The parsed <CheckFirmwareResult>: a state code that indexes kStateNames, progress in percent,
// whether a restart is needed, and the version text.
struct FirmwareState {
    uint32_t state = 0, percent = 0;
    bool restart = false;
    std::string version;
};

FirmwareState ReadFirmwareState(const Answer& answer) {
    // A failing hr throws before the result is read.
    Check(answer);
    const Element* result = answer.root.Child("CheckFirmwareResult");
    if (!result) throw ClientError("the device's answer lacks <CheckFirmwareResult>");
    // state, percentComplete and requiresRestart must be hex; a missing firmwareVersion becomes
    // empty text.
    FirmwareState state{ParseHexAttribute(*result, "state"), ParseHexAttribute(*result, "percentComplete"),
                        ParseHexAttribute(*result, "requiresRestart") != 0,
                        result->Attribute("firmwareVersion") ? *result->Attribute("firmwareVersion") : ""};
    return state;
}

// Codes 6 and up are shown by number.
std::string StateName(uint32_t state) { return state < 6 ? kStateNames[state] : "state " + std::to_string(state); }

void PrintFirmwareState(Session& session, const FirmwareState& state) {
    if (session.format == Format::kJson)
        return PrintJson(session, {{"state", StateName(state.state)}, {"percent", state.percent},
                                   {"requiresRestart", state.restart}, {"version", state.version}});
    Table table({"STATE", "PERCENT", "RESTART", "VERSION"});
    table.Add({StateName(state.state), std::to_string(state.percent), state.restart ? "yes" : "no", state.version});
    table.Print(session.out);
}

// Progress lines use '\r' and are written only to a terminal stderr in table format. Redirected or
// JSON output stays free of them.
bool ProgressShown(const Session& session) { return session.format == Format::kTable && isatty(STDERR_FILENO); }

std::string Bar(double fraction) {
    // Thirty cells, rounded to nearest, so 0.5 fills 15. The clamp keeps a percentage over 100 or
    // below 0 inside the bar.
    const int filled = static_cast<int>(fraction * 30 + 0.5);
    return "[" + std::string(static_cast<size_t>(std::clamp(filled, 0, 30)), '#') +
           std::string(static_cast<size_t>(30 - std::clamp(filled, 0, 30)), '.') + "]";
}

std::string BeginChange(Session& session, uint64_t length) {
    // ImageLength is the image's size in hex; erase passes 0.
    const Answer answer = Call(session, "ServerFirmware",
                               {{"Function", "BeginFirmwareChange"}, {"StopTasks", "1"}, {"ImageLength", Hex(length)}});
    // On failure the device's detail lines go to stderr before Check throws DeviceFailure.
    if (answer.hr < 0) {
        for (const std::string& line : DetailLines(answer)) session.err << Printable(line) << '\n';
        Check(answer);
    }
    // The token comes from the first detail line starting "RequestToken: ". If that token is
    // empty, over 64 characters, or holds anything but letters, digits and '-', the search stops
    // and the change is reported as lacking a token.
    for (const std::string& line : DetailLines(answer)) {
        const std::string key = "RequestToken: ";
        if (line.compare(0, key.size(), key) != 0) continue;
        const std::string token = line.substr(key.size());
        if (token.empty() || token.size() > 64 ||
            token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
            break;
        return token;
    }
    throw ClientError("the device began the firmware change without a usable RequestToken");
}

// Polls the firmware state until it reaches `goal`; a state that stops moving for a minute ends the wait.
FirmwareState AwaitState(Session& session, uint32_t goal, const char* what) {
    // UINT32_MAX never equals a reported percentage, so the first poll counts as movement and sets
    // the deadline afresh.
    uint32_t lastPercent = UINT32_MAX;
    auto stalled = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const FirmwareState state = ReadFirmwareState(Call(session, "Server", {{"Function", "CheckFirmwareStatus"}}));
        if (ProgressShown(session))
            session.err << "\r" << what << " " << Bar(state.percent / 100.0) << " " << state.percent << "%  " << std::flush;
        // The goal is accepted whatever its code, even one outside the working states checked
        // next.
        if (state.state == goal) {
            if (ProgressShown(session)) session.err << '\n';
            return state;
        }
        // States 1 to 3 (prepared, writing, erasing) mean the change is still under way. Any other
        // state that is not the goal ends the wait.
        if (state.state != 1 && state.state != 2 && state.state != 3)
            throw ClientError(std::string("the firmware change stopped: the device is ") + StateName(state.state));
        // The one-minute deadline moves whenever the percentage changes. Only a state stuck at one
        // percentage for a minute fails.
        if (state.percent != lastPercent) {
            lastPercent = state.percent;
            stalled = std::chrono::steady_clock::now() + 60s;
        } else if (std::chrono::steady_clock::now() > stalled) {
            throw ClientError("the firmware change has not moved on for a minute (" + std::to_string(state.percent) + "%)");
        }
        Pause(session, 200ms);
        // Ctrl-C stops only the client; the device carries on with the change.
        if (session.stop) throw ClientError("interrupted; the device goes on: see qelsysapi firmware status");
    }
}

void RunFirmware(Session& session, std::vector<std::string>& args) {
    const bool overwrite = TakeFlag(args, "--overwrite");
    NoMoreOptions(args);
    const std::string step = args.empty() ? "" : args[0];
    // Status is read-only and the only firmware step allowed with --xml. "status" with extra words
    // or --overwrite falls through to the usage error.
    if (step == "status" && args.size() == 1 && !overwrite) {
        const Answer answer = Call(session, "Server", {{"Function", "CheckFirmwareStatus"}});
        if (ShownAsXml(session, answer)) return;
        return PrintFirmwareState(session, ReadFirmwareState(answer));
    }
    // Erase and upload make several requests, which --xml cannot show as one document.
    if (session.format == Format::kXml) throw UsageError("--xml shows one document; firmware " + step + " needs several");
    if (step == "erase" && args.size() == 1 && !overwrite) {
        // Erasing also starts with BeginFirmwareChange, with an image length of 0, and then waits
        // for state 5, erased.
        const std::string token = BeginChange(session, 0);
        const Answer erased = Call(session, "ServerFirmware", {{"Function", "EraseFirmware"}, {"RequestToken", token}});
        Check(erased);
        return PrintFirmwareState(session, AwaitState(session, 5, "Erasing   "));
    }
    if (step != "upload" || args.size() != 2) throw UsageError("firmware takes status, upload FILE or erase");

    const std::string& file = args[1];
    struct stat info{};
    // Only a regular file is accepted: a directory, a device or a missing path is refused before
    // anything is sent.
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw ClientError("cannot read the image " + file);
    // An image is 1 to UINT32_MAX bytes, the most that ImageLength's eight hex digits carry.
    if (info.st_size == 0 || static_cast<uint64_t>(info.st_size) > UINT32_MAX)
        throw ClientError("an image is 1 byte to 4 GiB long: " + file);
    const auto size = static_cast<uint64_t>(info.st_size);
    // The change is begun before the upload, since the upload must carry the token it returns.
    const std::string token = BeginChange(session, size);

    // PostUpload bypasses Call, where credentials are normally settled. BeginChange's call on
    // ServerFirmware has already settled them, so this returns at once.
    Authenticate(session);
    const auto started = std::chrono::steady_clock::now();
    // PostUpload calls this with the bytes sent and the total. The rate is KiB per second since
    // the upload started, and 0 at the very start.
    auto progress = [&](uint64_t sent, uint64_t total) {
        if (!ProgressShown(session)) return;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char line[160];
        std::snprintf(line, sizeof line, "\rUploading  %s %llu / %llu bytes  %.1f KiB/s  ", Bar(double(sent) / total).c_str(),
                      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total),
                      seconds > 0 ? sent / 1024.0 / seconds : 0.0);
        session.err << line << std::flush;
    };
    const Reply reply =
        PostUpload(session.endpoint, "ServerFirmware",
                   {{"Function", "UpdateFirmwareImage"}, {"RequestToken", token}, {"Overwrite", overwrite ? "1" : "0"}},
                   file, progress, &session.stop);
    // Ends the '\r' progress line so later output starts on a fresh line.
    if (ProgressShown(session)) session.err << '\n';
    if (!reply.error.empty()) throw ClientError("the upload failed: " + reply.error);
    if (reply.status != 200) throw ClientError(DescribeHttpStatus(reply.status));
    const Answer answer = ParseAnswer(reply.body, reply.contentType);
    Check(answer);
    // hr 1 passes Check but means the device already runs this version and wrote nothing.
    if (answer.hr == 1)
        throw ClientError("the device already runs this version; --overwrite writes it again");
    // State 4, awaiting restart, marks the image as written.
    const FirmwareState done = AwaitState(session, 4, "Installing");
    if (session.format == Format::kJson) return PrintFirmwareState(session, done);
    session.out << "Firmware " << Printable(done.version) << " written (" << size << " bytes): complete.\n"
                << "Restart the device to run it: qelsysapi reset\n";
}

// ---- diagnostics ----

void RunSelftest(Session& session, std::vector<std::string>& args) {
    const bool extended = TakeFlag(args, "--extended");
    NoMoreOptions(args);
    if (args.size() > 1) throw UsageError("selftest takes at most one ITEM");
    // Without an ITEM, only the function and the mode are sent.
    Arguments arguments = args.empty() ? Arguments{} : ItemArguments(args[0]);
    arguments.emplace_back("Function", "DiagnosticSelfTest");
    arguments.emplace_back("DiagnosticMode", extended ? "1" : "0");
    const Answer answer = Call(session, "ServerAuthenticated", arguments);
    if (ShownAsXml(session, answer)) return;
    // Detail is printed before Check, so a failing self-test still shows its findings.
    PrintDetail(session, answer);
    Check(answer);
}

void RunCalibrate(Session& session, std::vector<std::string>& args) {
    NoMoreOptions(args);
    if (!args.empty()) throw UsageError("calibrate takes no arguments");
    const Answer answer = Call(session, "ServerAuthenticated", {{"Function", "DiagnosticSelfCalibrate"}});
    if (ShownAsXml(session, answer)) return;
    PrintDetail(session, answer);
    Check(answer);
}

void RunReset(Session& session, std::vector<std::string>& args) {
    // The last --mode given wins; restart is the default.
    const std::string mode = TakeOption(args, "--mode").value_or("restart");
    NoMoreOptions(args);
    if (!args.empty()) throw UsageError("reset takes no arguments but --mode");
    if (mode != "restart" && mode != "factory") throw UsageError("--mode is restart or factory");
    const Answer answer = Call(session, "ServerAuthenticated",
                               {{"Function", "PerformDeviceReset"}, {"DiagnosticMode", mode == "factory" ? "1" : "0"}});
    if (ShownAsXml(session, answer)) return;
    Check(answer);
    if (session.format == Format::kJson) return PrintJson(session, {{"status", Hex(static_cast<uint32_t>(answer.hr))}, {"mode", mode}});
    session.out << (mode == "factory" ? "The device restarted with its factory settings.\n" : "The device restarted.\n");
}

void RunDiscover(Session& session, std::vector<std::string>& args) {
    const std::string timeout = TakeOption(args, "--timeout").value_or("3");
    NoMoreOptions(args);
    if (!args.empty()) throw UsageError("discover takes no arguments but --timeout");
    char* end = nullptr;
    // strtod must consume the whole text. The range test is negated so that NaN fails it too, and
    // 0 is refused.
    const double seconds = std::strtod(timeout.c_str(), &end);
    if (*end || !(seconds > 0 && seconds <= 600)) throw UsageError("--timeout is 0 to 600 seconds");
    const std::vector<FoundDevice> found = Discover(seconds);
    // Each pair maps a DNS-SD TXT key to its column header, in column order after HOST, ADDRESS
    // and PORT.
    static constexpr std::pair<const char*, const char*> kColumns[] = {
        {"ProdId", "PRODUCT ID"}, {"DevClass", "CLASS"},  {"ProdName", "NAME"},    {"SerialNo", "SERIAL NUMBER"},
        {"OS", "OS"},             {"MAC", "MAC"},         {"experts", "EXPERTS"}, {"version", "API"}};
    // Returns the first TXT entry with that key; a missing key shows as empty text.
    auto txt = [](const FoundDevice& device, const char* key) {
        for (const auto& [k, v] : device.txt)
            if (k == key) return v;
        return std::string();
    };
    if (session.format == Format::kJson) {
        json list = json::array();
        for (const FoundDevice& device : found) {
            json entry{{"instance", device.name}, {"host", device.host}, {"address", device.address}, {"port", device.port}};
            json pairs = json::object();
            // JSON carries every TXT pair, not only the tabled ones; with a repeated key the last
            // value stays.
            for (const auto& [key, value] : device.txt) pairs[key] = value;
            entry["txt"] = pairs;
            list.push_back(entry);
        }
        return PrintJson(session, list);
    }
    if (found.empty()) {
        session.err << "qelsysapi: no device answered within " << timeout << " s\n";
        return;
    }
    std::vector<std::string> headers{"HOST", "ADDRESS", "PORT"};
    for (const auto& column : kColumns) headers.push_back(column.second);
    Table table(headers);
    for (const FoundDevice& device : found) {
        // A device without a resolved address shows "-".
        std::vector<std::string> row{device.host, device.address.empty() ? "-" : device.address, std::to_string(device.port)};
        for (const auto& column : kColumns) row.push_back(txt(device, column.first));
        table.Add(row);
    }
    table.Print(session.out);
}

// The order here is the order of the usage listing; Run matches args[0] against `name`.
const Command kCommands[] = {
    {"discover", "discover [--timeout S]",
     "Browses the local network for devices (DNS-SD \"_qel-sysapi._tcp\") for S seconds (default 3) and\n"
     "shows each with its address, port and announced product data.",
     &RunDiscover},
    {"experts", "experts", "Lists the device's experts: the plug-ins that own its items.", &RunExperts},
    {"items", "items [PLUGINS [ITEMS]]",
     "Lists the URIs of the device's items, of the experts PLUGINS, or of the items ITEMS of them\n"
     "(names or aliases; either list comma-separated).",
     &RunItems},
    {"get", "get ITEM [TAG...]",
     "Shows the properties of one item, or only those with the tags given (hexadecimal, \"0x\" optional),\n"
     "read afresh. ITEM is \"EXPERT/ITEM\" or \"//localhost/EXPERT/ITEM\". Times are shown in UTC.",
     &RunGet},
    {"set", "set ITEM TAG=VALUE... [--validate-only]",
     "Changes properties of one item, each VALUE taken as the type the device reports for TAG\n"
     "(times as YYYY-MM-DDThh:mm:ssZ). --validate-only asks what would change and changes nothing.\n"
     "Needs credentials (--user).",
     &RunSet},
    {"rename", "rename ITEM ALIAS [--allow-clash | --check-only]",
     "Gives an item a new alias. Refused when another item has it, unless --allow-clash;\n"
     "--check-only only says whether it is free. Needs credentials (--user).",
     &RunRename},
    {"watch", "watch [ITEM...] [--count N]",
     "Prints each change of the device as it happens (time, reason, items), only those of the ITEMs\n"
     "when given, until Ctrl-C or N changes. Survives the device's 30 s wait and its restart.",
     &RunWatch},
    {"firmware", "firmware status | upload FILE [--overwrite] | erase",
     "Shows the firmware state, writes the image FILE to the device (--overwrite: even the version it runs)\n"
     "and waits until it is written, or erases the firmware. Needs credentials (--user).",
     &RunFirmware},
    {"selftest", "selftest [ITEM] [--extended]",
     "Runs the device's self-test, over the items ITEM selects with --extended. Needs credentials (--user).",
     &RunSelftest},
    {"calibrate", "calibrate", "Runs the device's self-calibration. Needs credentials (--user).", &RunCalibrate},
    {"reset", "reset [--mode restart|factory]",
     "Restarts the device (a written firmware then runs); factory also forgets every change.\n"
     "Needs credentials (--user).",
     &RunReset},
};

constexpr const char* kGlobalHelp =
    "Options for every command:\n"
    "  --host H[:P]     the device or dev host (default 127.0.0.1:8080; QELSYSAPI_HOST)\n"
    "  --user U[:P]     credentials for changes, diagnostics and firmware (default user \"qel\";\n"
    "                   QELSYSAPI_USER); without P the password comes from QELSYSAPI_PASSWORD or a prompt\n"
    "  --xml            the device's document as it came, decoded to UTF-8\n"
    "  --json           JSON for scripts\n"
    "  --help           this text, or a command's with COMMAND --help\n"
    "Exit status: 0 done, 1 failed (the device's status is named), 2 a wrong command line.\n";

// Lists only the synopses; COMMAND --help prints a command's full help.
void PrintUsage(std::ostream& out) {
    out << "usage: qelsysapi [--host H[:P]] [--user U[:P]] [--xml | --json] COMMAND [ARGS]\n\nCommands:\n";
    for (const Command& command : kCommands) out << "  " << command.synopsis << '\n';
    out << '\n' << kGlobalHelp;
}

void SetHost(Endpoint& endpoint, const std::string& text) {
    std::string host = text;
    std::string port = "8080";
    // A bracketed IPv6 host keeps its brackets: "[::1]:9000" gives host "[::1]" and port "9000",
    // while "[::1]" alone keeps port 8080.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) throw UsageError("--host [IPv6]:PORT lacks its ']'");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') throw UsageError("--host [IPv6]:PORT: '" + text + "'");
            port = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
    } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    // At most five digits before stoi, so it cannot overflow; then the port must be 1 to 65535.
    const bool portOk = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    // The host goes into a URL: nothing that could end or redirect it.
    if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos || !portOk)
        throw UsageError("--host is HOST or HOST:PORT: '" + text + "'");
    endpoint.host = host;
    endpoint.port = port;
}

}  // namespace

int Run(const std::vector<std::string>& commandLine, std::ostream& out, std::ostream& err,
        const std::atomic<bool>& stop) {
    // A copy, since options and the command name are erased as they are read.
    std::vector<std::string> args(commandLine);
    const Command* command = nullptr;
    Session session{Endpoint{}, std::nullopt, false, Format::kTable, out, err, stop};
    // --help and -h are joined with a non-short-circuit |, so both are removed even when the first
    // is found.
    try {
        // Options for every command may stand before or after it: no command has one of these names.
        const bool help = TakeFlag(args, "--help") | TakeFlag(args, "-h");
        const std::optional<std::string> host = TakeOption(args, "--host");
        session.user = TakeOption(args, "--user");
        const bool xml = TakeFlag(args, "--xml");
        const bool asJson = TakeFlag(args, "--json");
        // "help COMMAND" works like "COMMAND --help".
        const bool helpCommand = !args.empty() && args[0] == "help";
        if (helpCommand) args.erase(args.begin());
        // The command is looked up after the global options are removed, so those options may
        // stand before or after it.
        for (const Command& candidate : kCommands)
            if (!args.empty() && args[0] == candidate.name) command = &candidate;
        if (help || helpCommand) {
            if (command)
                out << "usage: qelsysapi [OPTIONS] " << command->synopsis << "\n\n" << command->help << "\n\n" << kGlobalHelp;
            else
                PrintUsage(out);
            return 0;
        }
        // No command, or an unknown one, prints the usage to stderr and exits 2.
        if (!command) {
            if (!args.empty()) err << "qelsysapi: no command " << Printable(args[0]) << '\n';
            PrintUsage(err);
            return 2;
        }
        // The command's own arguments follow its name.
        args.erase(args.begin());
        const char* envHost = std::getenv("QELSYSAPI_HOST");
        // --host wins over QELSYSAPI_HOST. An empty variable is ignored, leaving Endpoint's own
        // defaults.
        if (host) SetHost(session.endpoint, *host);
        else if (envHost && *envHost) SetHost(session.endpoint, envHost);
        if (xml && asJson) throw UsageError("--xml and --json exclude each other");
        session.format = xml ? Format::kXml : asJson ? Format::kJson : Format::kTable;
        // discover sends no request to the device, so it has no document to show.
        if (xml && std::string(command->name) == "discover") throw UsageError("discover has no document to show");
        command->run(session, args);
        return 0;
    } catch (const UsageError& error) {
        // This handler stands before ClientError's because UsageError derives from it. In the
        // other order, usage mistakes would exit 1 without the synopsis.
        err << "qelsysapi: " << error.what() << '\n';
        if (command) err << "usage: qelsysapi [OPTIONS] " << command->synopsis << '\n';
        return 2;
    } catch (const ClientError& error) {
        // Output already written is flushed first, so it appears before the error line.
        out.flush();
        err << "qelsysapi: " << Printable(error.what()) << '\n';
        return 1;
    } catch (const std::exception& error) {
        // Any other exception, such as an allocation failure, also exits 1.
        err << "qelsysapi: " << Printable(error.what()) << '\n';
        return 1;
    }
}

}  // namespace qel::client
