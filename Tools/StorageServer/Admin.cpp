/*
 * Runs the admin commands of the storage server: one chain of comparisons on method and path picks
 * the action, which works on the fault registry, the clock, a journal, an account's tree or the
 * account list. The query is split and decoded once into Parameters, whose lookups turn a missing
 * or unreadable value into a 400. The token is checked before a command runs, and the reply body
 * is preset to "ok", so only a command with something to return sets its own. Refusals leave as
 * HttpError exceptions. Tree changes go through StoreOps, which the WebDAV handlers use too.
 */
#include "Tools/StorageServer/Admin.h"

#include <stdexcept>

#include "KoviUtility/Timestamp.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/StoreOps.h"
#include "Tools/StorageServer/StoreText.h"

namespace StorageServer {

namespace {

// The value 0 to 15 of a hexadecimal digit in either letter case, or -1, which formDecode tests
// before it combines two digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A '%' counts as an escape only with two hexadecimal digits after it; otherwise it is kept as it
// stands, so "50%" and "%zz" come through unchanged. In "x%20y" the digits 2 and 0 give 2 * 16 + 0
// = 32, a blank.
std::string formDecode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // The loop's own increment passes the '%'; these two are the digits.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Typed lookups over the decoded query. The pairs are copies, so an object does not depend on the
// target string after construction.
class Parameters {
public:
    explicit Parameters(const std::string& target)
        : values_(parseQuery(target))
    {
    }
    std::optional<std::string> find(const std::string& name) const
    {
        std::optional<std::string> value;
        // The scan runs to the end instead of stopping at the first match, so the last of several
        // equal names wins: "count=1&count=5" gives 5.
        for (const auto& [n, v] : values_) {
            if (n == name) {
                value = v;
            }
        }
        return value;
    }
    std::string get(const std::string& name, const std::string& fallback = {}) const
    {
        return find(name).value_or(fallback);
    }
    std::string required(const std::string& name) const
    {
        auto value = find(name);
        if (!value) {
            throw HttpError(400, "Missing parameter", "missing parameter " + name + "\n");
        }
        return *value;
    }
    // The fallback serves only an absent parameter. One that is present but empty, has trailing
    // characters or does not fit a long long is refused with 400.
    long long number(const std::string& name, long long fallback) const
    {
        auto value = find(name);
        if (!value) {
            return fallback;
        }
        try {
            std::size_t used = 0;
            long long n = std::stoll(*value, &used);
            // stoll stops quietly at the first character it cannot use: for "12x" it returns 12
            // with used = 2, while the size is 3. The comparison turns that into an error.
            if (used != value->size()) {
                throw std::invalid_argument(name);
            }
            return n;
        } catch (const std::exception&) {
            throw HttpError(400, "Bad number", "parameter " + name + " is not a number\n");
        }
    }
    KoviUtils::Timestamp time(const std::string& name) const
    {
        auto value = find(name);
        // Here an empty value counts as absent, unlike in number(), and both give a default
        // Timestamp.
        if (!value || value->empty()) {
            return {};
        }
        try {
            return KoviUtils::Timestamp(KoviUtils::Timestamp::fromUnix(*value));
        } catch (...) {
            throw HttpError(400, "Bad time", "parameter " + name + " is not YYYY-MM-DD HH:MM:SS\n");
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// A missing "account" parameter is a 400 from required(); a name that matches no account is a 404.
std::shared_ptr<Account> accountFrom(Server& server, const Parameters& parameters)
{
    auto account = server.accounts().find(parameters.required("account"));
    if (!account) {
        throw HttpError(404, "No such account", "no such account\n");
    }
    return account;
}

std::string pathFrom(const Parameters& parameters, const std::string& name)
{
    return Tree::storagePath(parameters.required(name));
}

std::string timeText(KoviUtils::Timestamp time)
{
    // A null time becomes an empty field, so the journal line keeps its number of fields.
    return time.isNull() ? std::string() : KoviUtils::Timestamp::toUnix(time.toSystemTime());
}

} // namespace

std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& target)
{
    std::vector<std::pair<std::string, std::string>> result;
    auto question = target.find('?');
    if (question == std::string::npos) {
        return result;
    }
    std::string_view query(target);
    query.remove_prefix(question + 1);
    // Splitting comes before decoding, so an encoded "%26" or "%3D" inside a value does not act as
    // a separator. At most 256 pairs are kept and the rest of the query is dropped.
    while (!query.empty() && result.size() < 256) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        // Without a further '&' the whole rest is consumed, which ends the loop.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (part.empty()) {
            continue;
        }
        // Only the first '=' separates, so a value may contain more of them. For "a=1&&b" the
        // result is a with "1" and b with an empty value; the empty part between the two '&' is
        // skipped.
        auto equals = part.find('=');
        result.emplace_back(formDecode(part.substr(0, equals)),
            equals == std::string_view::npos ? std::string() : formDecode(part.substr(equals + 1)));
    }
    return result;
}

void handleAdminRequest(Server& server, Request& request, Response& response)
{
    Parameters parameters(request.target);
    std::string token = request.header("X-Admin-Token");
    if (token.empty()) {
        token = parameters.get("token");
    }
    // The second test refuses an empty token even if the server's own token were empty, when the
    // two would compare equal.
    if (token != server.adminToken() || token.empty()) {
        throw HttpError(403, "Forbidden", "admin token missing or wrong\n");
    }
    std::string command = request.path;
    std::string clientId = parameters.get("client-id", server.config().otherClientId);
    // Set ahead of the commands as the reply of each one that succeeds without output; GET
    // /journal replaces it.
    response.setBody("ok\n", "text/plain; charset=utf-8");

    if (request.method == "GET" && command == "/ping") {
        return;
    }
    if (request.method == "GET" && command == "/journal") {
        auto account = accountFrom(server, parameters);
        std::string text;
        for (const auto& e : account->journal().all()) {
            text += StoreText::join({e.type, e.uri, e.detail, timeText(e.timestamp), timeText(e.modifyTime),
                        e.uriId, e.detailId, e.clientId, e.isDir ? "1" : "0"})
                + "\n";
        }
        response.setBody(text, "text/plain; charset=utf-8");
        return;
    }
    // From here on only POST is served, so a GET of an unknown command ends as 405 and only a POST
    // reaches the 404 at the end.
    if (request.method != "POST") {
        throw HttpError(405);
    }
    if (command == "/fault") {
        FaultRule rule;
        rule.kind = FaultRegistry::kindFromName(parameters.required("kind"));
        if (rule.kind == 0) {
            throw HttpError(400, "Unknown fault kind", "unknown fault kind\n");
        }
        rule.method = parameters.get("method");
        rule.path = parameters.get("path");
        rule.prefix = parameters.get("prefix") == "1";
        rule.operation = parameters.get("operation");
        // Read again without the default used for clientId above: an absent client-id must leave
        // the rule's field empty, not limit the rule to the configured other client.
        rule.clientId = parameters.get("client-id");
        rule.remaining = int(parameters.number("count", 1));
        rule.status = int(parameters.number("status", 500));
        rule.bytes = std::uint64_t(std::max(0LL, parameters.number("bytes", 0)));
        rule.delay = std::chrono::milliseconds(std::max(0LL, parameters.number("delay-ms", 0)));
        rule.text = parameters.get("text");
        // The rule is added only after this check, so a refused request leaves the registry as it
        // was.
        if (rule.status < 100 || rule.status > 999) {
            throw HttpError(400, "Bad status", "status out of range\n");
        }
        server.faults().add(rule);
    } else if (command == "/faults/clear") {
        server.faults().clear();
    } else if (command == "/skew") {
        // Negative seconds pass through unclamped, and leaving the parameter out sets the skew to
        // 0.
        server.clock().setSkew(std::chrono::seconds(parameters.number("seconds", 0)));
    } else if (command == "/journal") {
        auto account = accountFrom(server, parameters);
        JournalEntry entry;
        entry.type = parameters.required("type");
        entry.uri = parameters.get("uri");
        entry.detail = parameters.get("detail");
        entry.timestamp = parameters.time("timestamp");
        entry.modifyTime = parameters.time("modify-time");
        entry.uriId = parameters.get("uri-id");
        entry.detailId = parameters.get("detail-id");
        entry.clientId = clientId;
        entry.isDir = parameters.get("is-dir") == "1";
        // The bounds are checked before the first append, so a bad repeat count adds nothing. The
        // same entry is appended each time, and the tree and metadata are not touched by this
        // command.
        long long repeat = parameters.number("repeat", 1);
        if (repeat < 1 || repeat > 100000) {
            throw HttpError(400, "Bad repeat", "repeat must be 1..100000\n");
        }
        for (long long i = 0; i < repeat; ++i) {
            account->journal().append(entry);
        }
    } else if (command == "/file") {
        auto account = accountFrom(server, parameters);
        StoreOps::writeFile(*account, pathFrom(parameters, "path"), request.readBody(),
            parameters.time("modified"), clientId);
    } else if (command == "/mkcol") {
        auto account = accountFrom(server, parameters);
        StoreOps::makeCollection(*account, pathFrom(parameters, "path"), parameters.time("modified"), clientId,
            parameters.get("parents") == "1");
    } else if (command == "/move") {
        auto account = accountFrom(server, parameters);
        StoreOps::moveEntry(*account, pathFrom(parameters, "from"), pathFrom(parameters, "to"), clientId);
    } else if (command == "/copy") {
        auto account = accountFrom(server, parameters);
        StoreOps::copyEntry(*account, pathFrom(parameters, "from"), pathFrom(parameters, "to"), clientId);
    } else if (command == "/delete") {
        auto account = accountFrom(server, parameters);
        StoreOps::removeEntry(*account, pathFrom(parameters, "path"), clientId);
    } else if (command == "/flush") {
        auto account = accountFrom(server, parameters);
        StoreOps::flush(*account, pathFrom(parameters, "path"), clientId);
    } else if (command == "/account") {
        std::string name = parameters.required("name");
        auto existing = server.accounts().find(name);
        // An existing account starts from its current settings, so parameters left out keep their
        // values. A new one starts from the AccountInfo defaults: empty password, 10 GiB quota and
        // no flags.
        AccountInfo info = existing ? existing->info() : AccountInfo{};
        info.name = name;
        if (auto password = parameters.find("password")) {
            info.password = *password;
        }
        // Presence is tested apart from the value, since the fallback of number() would otherwise
        // set the quota of every update to 0. A negative quota becomes 0.
        if (parameters.find("quota")) {
            info.quota = std::uint64_t(std::max(0LL, parameters.number("quota", 0)));
        }
        if (auto flags = parameters.find("flags")) {
            try {
                // The flags are read by the configuration parser, through a one-account text whose
                // name "x" is thrown away. All three flags are replaced together: "flags=locked"
                // also clears unpaid and needsUpdate, and an empty value clears all three.
                auto parsed = AccountStore::parseConfig("[account]\nname = x\nflags = " + *flags + "\n");
                info.locked = parsed.at(0).locked;
                info.unpaid = parsed.at(0).unpaid;
                info.needsUpdate = parsed.at(0).needsUpdate;
            } catch (const std::exception& e) {
                throw HttpError(400, "Bad flags", std::string(e.what()) + "\n");
            }
        }
        try {
            server.accounts().addOrUpdate(info);
        } catch (const std::exception& e) {
            throw HttpError(400, "Bad account", std::string(e.what()) + "\n");
        }
    } else {
        throw HttpError(404, "Unknown command", "unknown admin command\n");
    }
}

} // namespace StorageServer
