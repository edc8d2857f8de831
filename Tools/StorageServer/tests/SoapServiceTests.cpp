/*
 * Runs a real server per test and checks its SOAP endpoint over HTTP: log-in, tokens, client
 * parameters, the journal, space usage, injected faults and refused requests. soapCall builds and
 * posts an envelope; replyContent parses the answer with libxml2 into a tree of Element values,
 * and faultOf, logIn and journalSince build on those two. Operations that need a token get it from
 * logIn first. Where a state is hard to reach through calls, tests change the server object
 * directly: its accounts, clock, fault rules or journal. Each test has its own TestServer, so no
 * state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <mutex>

#include "KoviUtility/Timestamp.h"
#include "Tools/StorageServer/Journal.h"
#include "Tools/StorageServer/SoapMessage.h"
#include "Tools/StorageServer/SoapService.h"
#include "Tools/StorageServer/StoreOps.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer::Testing {

namespace {

using Arguments = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The call as the client puts it on the wire: RPC/encoded envelope, quoted SOAPAction.
HttpReply soapCall(TestServer& server, const std::string& operation, const Arguments& arguments)
{
    // Names and values are inserted without escaping, so callers must pass text that is already
    // valid inside XML.
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
                       " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\""
                       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                       " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                       " soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><soap:Body>"
                       "<ns:" + operation + " xmlns:ns=\"http://127.0.0.1/Storage/API\">";
    // The order of the list is kept on the wire. A value of nullopt sends a nil element; to leave
    // an argument out altogether, leave it out of the list.
    for (const auto& [name, value] : arguments) {
        if (value)
            body += "<" + name + " xsi:type=\"xsd:string\">" + *value + "</" + name + ">";
        else
            body += "<" + name + " xsi:nil=\"true\"/>";
    }
    body += "</ns:" + operation + "></soap:Body></soap:Envelope>";
    // The action header repeats the operation of the body. A test that wants the two to disagree
    // has to post its own request.
    return server.request("POST", "/Pages/SOAP",
        {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:#" + operation + "\""}}, body,
        nullptr);
}

// An owned copy of one XML element, so it stays valid after the libxml2 document is freed. Of the
// attributes, only nil leaves a trace, as a missing text.
struct Element {
    std::string name;
    std::optional<std::string> text; // nothing when nil
    std::vector<Element> children;

    // Gives the first child of that name, or nullptr. The pointer refers into this element and is
    // valid only as long as the element lives unchanged.
    const Element* child(const std::string& childName) const
    {
        for (const Element& c : children) {
            if (c.name == childName)
                return &c;
        }
        return nullptr;
    }
    // Absent and nil both give the marker text, so a comparison fails with something readable and
    // no null pointer is followed. An empty element gives "" and stays distinct. Where nil must be
    // told from absent, use child and look at its text.
    std::string value(const std::string& childName) const
    {
        const Element* c = child(childName);
        return c && c->text ? *c->text : std::string("<absent or nil>");
    }
};

// Copies the node and, by recursion, its whole subtree. libxml2 keeps the prefix apart from
// node->name, so names compare the same whatever prefix the server chose.
Element convert(const xmlNode* node)
{
    Element element;
    element.name = reinterpret_cast<const char*>(node->name);
    bool nil = false;
    // The attribute's name alone decides; its prefix and its value are not looked at.
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
        if (std::string(reinterpret_cast<const char*>(attr->name)) == "nil")
            nil = true;
    }
    std::string text;
    // Text split over several nodes is joined again. Blanks between child elements therefore end
    // up in the parent's text, which does no harm where only leaf values are compared.
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            element.children.push_back(convert(child));
        else if (child->type == XML_TEXT_NODE && child->content)
            text += reinterpret_cast<const char*>(child->content);
    }
    if (!nil)
        element.text = text;
    return element;
}

// The operation's response element (or soap:Fault) of a reply body.
Element replyContent(const HttpReply& reply)
{
    // NONET keeps the parser off the network. The other two options silence its own messages, as a
    // parse failure is reported by the expectation below together with the raw reply.
    xmlDoc* doc = xmlReadMemory(reply.body.data(), int(reply.body.size()), "reply.xml", nullptr,
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << reply.raw;
    // A fatal ASSERT works only in functions returning void, so the helper records the failure and
    // then leaves by hand with an empty Element.
    if (!doc)
        return {};
    // The conversion must come before xmlFreeDoc, because it reads the nodes the document owns.
    const Element envelope = convert(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    EXPECT_EQ(envelope.name, "Envelope");
    const Element* body = envelope.child("Body");
    if (!body || body->children.empty()) {
        // The empty Element returned here has no name and no children, so callers go on to fail
        // their own name checks instead of reading the front of an empty list.
        ADD_FAILURE() << reply.raw;
        return {};
    }
    return body->children.front();
}

// The faultstring of a fault reply; the HTTP status must be 500 and the code soap:<side>.
std::string faultOf(const HttpReply& reply, const std::string& side = "soap:Client")
{
    // These checks don't stop the test. If a call succeeds unexpectedly, the status check reports
    // it and the returned text is normally the marker from value, which matches no fault name.
    EXPECT_EQ(reply.status, 500) << reply.raw;
    const Element fault = replyContent(reply);
    EXPECT_EQ(fault.name, "Fault") << reply.raw;
    EXPECT_EQ(fault.value("faultcode"), side) << reply.raw;
    return fault.value("faultstring");
}

// A failed log-in is recorded here, yet the caller still gets a string and carries on. When
// several checks fail in one test, look at this one first.
std::string logIn(TestServer& server, const TestAccount& account = TestServer::alice)
{
    const HttpReply reply = soapCall(server, "getAuthToken",
        {{"email", account.name}, {"password", account.password}, {"service", "WinClient 2.2.0.3"}});
    EXPECT_EQ(reply.status, 200) << reply.raw;
    const Element response = replyContent(reply);
    EXPECT_EQ(response.name, "getAuthTokenResponse");
    return response.value("authToken");
}

// A since of nullopt is sent as nil and asks for the journal from its beginning. The default
// clientId is that of the asking client and is not used for any change made in these tests.
std::vector<Element> journalSince(TestServer& server, const std::string& token, const std::optional<std::string>& since,
    const std::string& clientId = "C-self")
{
    const HttpReply reply =
        soapCall(server, "getJournalSinceEx", {{"authToken", token}, {"timeStamp", since}, {"clientId", clientId}});
    EXPECT_EQ(reply.status, 200) << reply.raw;
    const Element response = replyContent(reply);
    EXPECT_EQ(response.name, "getJournalSinceExResponse");
    const Element* array = response.child("journalEx");
    if (!array) {
        ADD_FAILURE() << reply.raw;
        return {};
    }
    return array->children;
}

std::string unixTime(const KoviUtils::Timestamp& time)
{
    return KoviUtils::Timestamp::toUnix(time.toSystemTime());
}

// Fields not set stay zero, milliseconds included, so the result lies exactly on a whole second.
// The tests that count journal entries by the second depend on that.
KoviUtils::Timestamp at(int year, int month, int day, int hour, int minute, int second)
{
    SYSTEMTIME time{};
    time.wYear = WORD(year);
    time.wMonth = WORD(month);
    time.wDay = WORD(day);
    time.wHour = WORD(hour);
    time.wMinute = WORD(minute);
    time.wSecond = WORD(second);
    return KoviUtils::Timestamp(time);
}

// Builds an entry for appending straight to the journal, with a time and type of the test's
// choice. Fields not set here keep their defaults, so no stored file has to exist behind the uri.
JournalEntry injected(const KoviUtils::Timestamp& time, const std::string& uri, const std::string& type = JournalType::Modified)
{
    JournalEntry entry;
    entry.type = type;
    entry.uri = uri;
    entry.timestamp = time;
    entry.clientId = "injector";
    return entry;
}

} // namespace

TEST(SoapService, LogInGivesATokenTheOtherOperationsAccept)
{
    TestServer server;
    const HttpReply reply = soapCall(server, "getAuthToken",
        {{"email", TestServer::alice.name}, {"password", TestServer::alice.password}, {"service", "WinClient 2.2.0.3"}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.header("Content-Type"), "text/xml; charset=utf-8");
    const Element response = replyContent(reply);
    EXPECT_EQ(response.name, "getAuthTokenResponse");
    // Both the number and the order of the children are checked; the fatal check protects the
    // index reads that follow.
    ASSERT_EQ(response.children.size(), 2u);
    EXPECT_EQ(response.children[0].name, "authToken");
    EXPECT_EQ(response.children[1].name, "user_id");
    EXPECT_EQ(response.value("user_id"), TestServer::alice.name);
    const std::string token = response.value("authToken");
    // Only a lower bound, so the token's format can change without touching this test.
    EXPECT_GE(token.size(), 16u);

    const Element usage = replyContent(soapCall(server, "getSpaceUsage", {{"authToken", token}}));
    EXPECT_EQ(usage.name, "getSpaceUsageResponse");
    // Each log-in gives a token of its own.
    EXPECT_NE(logIn(server), token);
}

TEST(SoapService, LogInRefusalsByName)
{
    TestServer server;
    // Each of these accounts sets one of the three flags: the first locks it, the second marks it
    // unpaid, the third asks for newer software. All three have the same password, so the
    // account's state alone makes the difference.
    server.server().accounts().addOrUpdate({"locked@example.test", "pw", 1000, true, false, false});
    server.server().accounts().addOrUpdate({"old@example.test", "pw", 1000, false, false, true});
    server.server().accounts().addOrUpdate({"unpaid@example.test", "pw", 1000, false, true, false});
    const std::optional<std::string> nil;
    // Nil and empty are treated alike, and the email is looked at before the password: with both
    // nil the answer is NO_EMAIL. A wrong password and an unknown email share LOGIN_INVALID, so
    // the reply doesn't tell which accounts exist.
    const struct {
        std::optional<std::string> email;
        std::optional<std::string> password;
        std::string fault; // empty: logged in
    } cases[] = {
        {nil, "pw", "NO_EMAIL"},
        {"", "pw", "NO_EMAIL"},
        {nil, nil, "NO_EMAIL"},
        {TestServer::alice.name, nil, "NO_PASSWORD"},
        {TestServer::alice.name, "", "NO_PASSWORD"},
        {TestServer::alice.name, "wrong", "LOGIN_INVALID"},
        {TestServer::alice.name, "SECRET", "LOGIN_INVALID"},
        {"ALICE@example.test", TestServer::alice.password, "LOGIN_INVALID"},
        {"nobody@example.test", "pw", "LOGIN_INVALID"},
        // The account's state is told only to someone who knows its password.
        {"locked@example.test", "wrong", "LOGIN_INVALID"},
        {"locked@example.test", "pw", "ACCOUNT_LOCKED"},
        {"old@example.test", "pw", "UPDATE_SOFTWARE"},
        // An unpaid account logs in; WebDAV answers it 402.
        {"unpaid@example.test", "pw", ""},
    };
    for (const auto& c : cases) {
        const HttpReply reply =
            soapCall(server, "getAuthToken", {{"email", c.email}, {"password", c.password}, {"service", "s"}});
        if (c.fault.empty())
            EXPECT_EQ(reply.status, 200) << reply.raw;
        else
            EXPECT_EQ(faultOf(reply), c.fault) << c.email.value_or("(nil)") << " " << c.password.value_or("(nil)");
    }
}

TEST(SoapService, TokenRefusalsByName)
{
    TestServer server;
    // Taken while the account is still in order; the end of the test uses the same token after the
    // account is locked.
    const std::string bobToken = logIn(server, TestServer::bob);
    // A token whose account is gone from the store.
    const std::string ghostToken = server.server().tokens().issue("ghost@example.test");
    const std::optional<std::string> nil;
    // The rows follow the token through its checks: none given, given but unknown, and known but
    // without an account. Adding a character to a good token must make it unknown, so a matching
    // beginning is not enough.
    const struct {
        std::optional<std::string> token;
        std::string fault;
    } cases[] = {
        {nil, "NO_AUTH_TOKEN"},
        {"", "NO_AUTH_TOKEN"},
        {"0123456789abcdef", "INVALID_AUTH_TOKEN"},
        {bobToken + "x", "INVALID_AUTH_TOKEN"},
        {ghostToken, "NOT_FOUND"},
    };
    // Two operations go through the same table, to show that they share the token rules. Their
    // other arguments are valid, so the token alone decides the fault.
    for (const auto& c : cases) {
        EXPECT_EQ(faultOf(soapCall(server, "getSpaceUsage", {{"authToken", c.token}})), c.fault);
        EXPECT_EQ(faultOf(soapCall(server, "getJournalSinceEx",
                      {{"authToken", c.token}, {"timeStamp", "2020-01-01 00:00:00"}, {"clientId", "C"}})),
            c.fault);
    }
    // A bad token on the parameter call is refused too; only nil or empty is anonymous.
    EXPECT_EQ(faultOf(soapCall(server, "getClientParameters",
                  {{"authToken", "bogus"}, {"clientId", "C"}, {"service", "s"}})),
        "INVALID_AUTH_TOKEN");

    // Locking an account after its log-in stops its token.
    auto info = server.account(TestServer::bob)->info();
    // info is a local copy, so the account changes only with the setInfo call.
    info.locked = true;
    server.account(TestServer::bob)->setInfo(info);
    EXPECT_EQ(faultOf(soapCall(server, "getSpaceUsage", {{"authToken", bobToken}})), "ACCOUNT_LOCKED");
}

TEST(SoapService, InjectedFaultsByNameHitOnlyTheirOperation)
{
    TestServer server;
    const std::string token = logIn(server);
    const char* codes[] = {"NO_EMAIL", "NO_PASSWORD", "LOGIN_INVALID", "ACCOUNT_LOCKED", "SERVICE_UNAVAILABLE",
        "UPDATE_SOFTWARE", "PERMISSION_DENIED", "NO_AUTH_TOKEN", "INVALID_AUTH_TOKEN", "NOT_FOUND", "login_invalid"};
    // Each round adds one rule and uses it up, so nothing is left over for the next code. The last
    // code, in lower case, shows that the text is sent as given and not matched against a list.
    for (const char* code : codes) {
        FaultRule rule;
        rule.kind = FaultKind::SoapFault;
        rule.operation = "getSpaceUsage";
        rule.text = code;
        server.server().faults().add(rule);
        // Another operation first: the rule stays for its own.
        EXPECT_EQ(soapCall(server, "getJournalSinceEx",
                      {{"authToken", token}, {"timeStamp", "2020-01-01 00:00:00"}, {"clientId", "C"}})
                      .status,
            200);
        // Of these codes only SERVICE_UNAVAILABLE is reported as the server's fault; the others,
        // including the one in lower case, are the client's.
        const std::string side = std::string(code) == "SERVICE_UNAVAILABLE" ? "soap:Server" : "soap:Client";
        EXPECT_EQ(faultOf(soapCall(server, "getSpaceUsage", {{"authToken", token}}), side), code);
        // Used up after one call.
        EXPECT_EQ(soapCall(server, "getSpaceUsage", {{"authToken", token}}).status, 200);
    }

    // A rule without operation hits whichever call comes next, anonymous ones included.
    FaultRule any;
    any.kind = FaultKind::SoapFault;
    any.text = "SERVICE_UNAVAILABLE";
    // Two uses: the two calls that follow take one each, although they are different operations,
    // and the third call succeeds again.
    any.remaining = 2;
    server.server().faults().add(any);
    EXPECT_EQ(faultOf(soapCall(server, "getClientParameters", {{"authToken", std::nullopt}, {"clientId", ""}, {"service", "s"}}),
                  "soap:Server"),
        "SERVICE_UNAVAILABLE");
    EXPECT_EQ(faultOf(soapCall(server, "getAuthToken",
                          {{"email", TestServer::alice.name}, {"password", TestServer::alice.password}, {"service", "s"}}),
                  "soap:Server"),
        "SERVICE_UNAVAILABLE");
    EXPECT_EQ(soapCall(server, "getSpaceUsage", {{"authToken", token}}).status, 200);
}

TEST(SoapService, ClientParametersPointAtThisServerAlsoAnonymously)
{
    TestServer server;
    const std::string token = logIn(server);
    // Taken from the server's clock and not the machine's, because the error report path is
    // expected to carry that year.
    const int year = server.server().clock().now().toSystemTime().wYear;
    // Collects the name and value items in a map, so the order in the reply doesn't matter and two
    // replies can be compared as a whole. A missing array gives an empty map, which the later
    // lookups then report.
    const auto parametersOf = [&](const HttpReply& reply) {
        EXPECT_EQ(reply.status, 200) << reply.raw;
        const Element response = replyContent(reply);
        EXPECT_EQ(response.name, "getClientParametersResponse");
        std::map<std::string, std::string> parameters;
        const Element* array = response.child("getClientParametersReturn");
        if (array) {
            for (const Element& item : array->children)
                parameters[item.value("name")] = item.value("value");
        }
        return parameters;
    };
    const auto anonymous = parametersOf(
        soapCall(server, "getClientParameters", {{"authToken", std::nullopt}, {"clientId", ""}, {"service", "WinClient 2.2.0.3"}}));
    const auto personal = parametersOf(
        soapCall(server, "getClientParameters", {{"authToken", token}, {"clientId", "C1"}, {"service", "WinClient 2.2.0.3"}}));
    // The token must make no difference to the parameters. From here on, checking one of the maps
    // covers both.
    EXPECT_EQ(anonymous, personal);

    // at throws when the name is missing, which fails the test, whereas operator[] would quietly
    // add an empty value.
    EXPECT_EQ(personal.at("DAV_URL"), server.url() + "/");
    EXPECT_EQ(personal.at("SOAP_URL"), server.url() + "/Pages/SOAP");
    EXPECT_EQ(personal.at("ERROR_REPORT_PATH"), "/" + std::to_string(year));
    const std::set<std::string> known = {"COMMON_NAME", "DAV_URL", "HELP_URL", "HOME_URL", "LOGINHELP_URL",
        "SIGNUP_URL", "DOWNLOAD_URL", "SEND_URL", "LINK_URL", "EMBED_URL", "MYACCOUNT_URL", "VIEW_FILE_URL",
        "VIEW_FOLDER_URL", "CLIENTUPDATE64_URL", "CLIENTUPDATE32_URL", "ERROR_REPORT_PATH", "GETTING_STARTED_URL",
        "STATUS_URL", "SOAP_URL"};
    // This loop finds missing names and the next one unexpected names, so together they require
    // exactly this set. A parameter added to the server has to be added here as well.
    for (const std::string& name : known)
        EXPECT_TRUE(personal.count(name)) << name;
    for (const auto& [name, value] : personal) {
        EXPECT_TRUE(known.count(name)) << name;
        // The client appends "?_auth=<token>" to page URLs unless "auth=" is already there.
        EXPECT_EQ(value.find("auth="), std::string::npos) << name;
    }

    // The SOAP_URL it hands out is the endpoint that answered.
    const std::string endpoint = personal.at("SOAP_URL");
    // Cutting at /Pages drops scheme, host and port and leaves the path for comparison.
    EXPECT_EQ(endpoint.substr(endpoint.find("/Pages")), std::string(Soap::EndpointPath));
}

TEST(SoapService, JournalCarriesEveryKindOfChangeWithTheClientThatMadeIt)
{
    // Without the error-report folder, whose creation at start would be journaled too.
    TestServer server([](ServerConfig& config) { config.errorReportArea = false; });
    const std::string token = logIn(server);
    Account& account = *server.account();
    // Read after the log-in and before the first change, so the query below covers everything this
    // test does.
    const KoviUtils::Timestamp start = server.server().clock().now();
    const KoviUtils::Timestamp modified = at(2024, 3, 4, 5, 6, 7);

    // Six operations give eight entries: one each for the first five, and three for the removal,
    // because Docs holds b.txt and c.txt by then.
    StoreOps::makeCollection(account, "Docs", {}, "C1");
    StoreOps::writeFile(account, "Docs/a.txt", "hello", modified, "C1");
    StoreOps::moveEntry(account, "Docs/a.txt", "Docs/b.txt", "");
    const std::string copyId = StoreOps::copyEntry(account, "Docs/b.txt", "Docs/c.txt", "other");
    StoreOps::flush(account, "Docs", "");
    StoreOps::removeEntry(account, "Docs", "C2");

    const std::vector<Element> entries = journalSince(server, token, unixTime(start));
    ASSERT_EQ(entries.size(), 8u);
    for (const Element& entry : entries) {
        // All nine fields are present in each entry, whatever its type, so a reader can count on
        // the same shape.
        EXPECT_EQ(entry.children.size(), 9u);
        const std::string timestamp = entry.value("timestamp");
        EXPECT_EQ(timestamp.size(), 19u);
        EXPECT_GE(KoviUtils::Timestamp(KoviUtils::Timestamp::fromUnix(timestamp)), start) << timestamp;
    }
    const Element& mkcol = entries[0];
    EXPECT_EQ(mkcol.value("type"), "Modified");
    EXPECT_EQ(mkcol.value("uri"), "Docs");
    EXPECT_EQ(mkcol.value("isDir"), "1");
    EXPECT_EQ(mkcol.value("clientId"), "C1");

    const Element& put = entries[1];
    EXPECT_EQ(put.value("type"), "Modified");
    EXPECT_EQ(put.value("uri"), "Docs/a.txt");
    EXPECT_EQ(put.value("modifyTime"), "2024-03-04 05:06:07");
    EXPECT_EQ(put.value("isDir"), "0");
    // Kept to follow the file through the later entries: a move leaves its id unchanged, while a
    // copy gets a new one.
    const std::string fileId = put.value("uriId");
    EXPECT_FALSE(fileId.empty());

    // For a move, uri is the old path and detail the new one. Both ids are the same, as it is
    // still the same file.
    const Element& move = entries[2];
    EXPECT_EQ(move.value("type"), "Move");
    EXPECT_EQ(move.value("uri"), "Docs/a.txt");
    EXPECT_EQ(move.value("detail"), "Docs/b.txt");
    EXPECT_EQ(move.value("uriId"), fileId);
    EXPECT_EQ(move.value("detailId"), fileId);
    EXPECT_EQ(move.value("clientId"), "");

    const Element& copy = entries[3];
    EXPECT_EQ(copy.value("type"), "Copy");
    EXPECT_EQ(copy.value("uri"), "Docs/b.txt");
    EXPECT_EQ(copy.value("detail"), "Docs/c.txt");
    // The id in the journal must be the one copyEntry returned, which ties the entry to the stored
    // copy.
    EXPECT_EQ(copy.value("detailId"), copyId);
    EXPECT_EQ(copy.value("clientId"), "other");

    EXPECT_EQ(entries[4].value("type"), "Flush");
    EXPECT_EQ(entries[4].value("uri"), "Docs");

    // One Delete per removed resource, the folder last, each with its own id.
    std::set<std::string> deletedIds;
    // The order of the two files is left open; only the folder's place at the end is checked
    // below.
    for (int i = 5; i < 8; ++i) {
        EXPECT_EQ(entries[i].value("type"), "Delete");
        EXPECT_EQ(entries[i].value("clientId"), "C2");
        deletedIds.insert(entries[i].value("uriId"));
    }
    EXPECT_EQ(entries[7].value("uri"), "Docs");
    EXPECT_EQ(entries[7].value("isDir"), "1");
    // A set drops duplicates, so three members prove three different ids. Two of them are the
    // file's and the copy's, which leaves the third for the folder.
    EXPECT_EQ(deletedIds.size(), 3u);
    EXPECT_TRUE(deletedIds.count(fileId));
    EXPECT_TRUE(deletedIds.count(copyId));
}

TEST(SoapService, WebDavChangesAreJournaledWithTheRequestsClientIdOnTheSkewedClock)
{
    TestServer server([](ServerConfig& config) { config.errorReportArea = false; });
    const std::string token = logIn(server);
    // The clock is moved after the log-in, so this also shows that a token issued before the jump
    // is still accepted 400 days later.
    server.server().clock().setSkew(std::chrono::hours(24 * 400));
    const HttpReply mkcol = server.request("MKCOL", "/Docs", {{"X-Varqo-ClientId", "C1"}, {"If-Exists", "0"}});
    ASSERT_EQ(mkcol.status, 201) << mkcol.raw;
    // The path has its dot escaped as %2E, and the journal must show it decoded as Docs/a.txt. The
    // range 0-4 covers the five bytes of hello.
    const HttpReply put = server.request("PUT", "/Docs/a%2Etxt",
        {{"X-Varqo-ClientId", "C2"}, {"X-Varqo-If-Exists", "0"}, {"Content-Range", "bytes 0-4/*"},
            {"Content-Type", "application/octet-stream"}},
        "hello");
    ASSERT_EQ(put.status, 201) << put.raw;
    const KoviUtils::Timestamp mkcolDate(KoviUtils::Timestamp::fromHttp(mkcol.header("Date")));
    const KoviUtils::Timestamp putDate(KoviUtils::Timestamp::fromHttp(put.header("Date")));
    // Date runs on the skewed clock...
    constexpr std::uint64_t ticksPerDay = 864'000'000'000ull;
    // A day has 86,400 seconds of 10,000,000 ticks each, which gives ticksPerDay. The comparison
    // uses 399 days, not 400, because now() is read later than the reply was dated and would
    // otherwise overtake it.
    EXPECT_GT(mkcolDate.toUInt64(), KoviUtils::Timestamp::now().toUInt64() + 399 * ticksPerDay);

    // The entry is stamped before the reply's Date is written: maybe one second earlier.
    const auto from = KoviUtils::Timestamp::fromUInt64(mkcolDate.toUInt64() - 10'000'000);
    const std::vector<Element> entries = journalSince(server, token, unixTime(from));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].value("uri"), "Docs");
    EXPECT_EQ(entries[0].value("clientId"), "C1");
    EXPECT_EQ(entries[0].value("isDir"), "1");
    // The WebDAV reply and the journal must give the same id for a resource, so that a client can
    // match its own changes with the entries it reads later.
    EXPECT_EQ(entries[0].value("uriId"), mkcol.header("X-Varqo-Obj-Id"));
    EXPECT_EQ(entries[1].value("uri"), "Docs/a.txt");
    EXPECT_EQ(entries[1].value("clientId"), "C2");
    EXPECT_EQ(entries[1].value("uriId"), put.header("X-Varqo-Obj-Id"));
    // ...and so do the journal's times.
    for (const Element& entry : entries) {
        const KoviUtils::Timestamp time(KoviUtils::Timestamp::fromUnix(entry.value("timestamp")));
        EXPECT_GE(time, from);
        EXPECT_LE(time, putDate);
    }
}

TEST(SoapService, JournalIsInclusiveAndNeverSplitsASecond)
{
    // Without the error-report folder, whose creation at start would be journaled too.
    TestServer server([](ServerConfig& config) { config.errorReportArea = false; });
    const std::string token = logIn(server);
    // Appending here goes around the store, so the entries can have any time and type. They are
    // added in rising order of time, as real changes would be.
    Journal& journal = server.account()->journal();
    const auto t1 = at(2025, 1, 14, 10, 0, 1);
    const auto t2 = at(2025, 1, 14, 10, 0, 2);
    const auto t3 = at(2025, 1, 14, 10, 0, 3);
    // Injected entries: modifyTime unset goes out nil, an unknown type passes through as sent.
    for (int i = 0; i < 300; ++i)
        journal.append(injected(t1, "one/" + std::to_string(i)));
    for (int i = 0; i < 300; ++i)
        journal.append(injected(t2, "two/" + std::to_string(i), i == 0 ? "Bogus" : JournalType::Flush));
    for (int i = 0; i < 5; ++i)
        journal.append(injected(t3, "three/" + std::to_string(i)));

    // From before everything: 400 reached inside second 2, so the page runs to its end.
    std::vector<Element> page = journalSince(server, token, "2025-01-14 10:00:00");
    // The 400th entry is the hundredth of second 2, so the page is filled up with the other 200 of
    // that second: 300 + 300 = 600. The five entries of second 3 are left for the next call.
    ASSERT_EQ(page.size(), 600u);
    EXPECT_EQ(page.front().value("uri"), "one/0");
    EXPECT_EQ(page.back().value("uri"), "two/299");
    // Index 300 is the first entry of second 2, the one injected with the unknown type.
    EXPECT_EQ(page[300].value("type"), "Bogus");
    // Reads the field itself, as value gives the same marker for a nil element and for a missing
    // one.
    EXPECT_EQ(page[0].child("modifyTime")->text, std::nullopt);
    EXPECT_EQ(page[0].value("clientId"), "injector");

    // The client asks again from the newest time it saw: that second comes again (inclusive), then
    // the rest, and the short page ends its loop.
    page = journalSince(server, token, "2025-01-14T10:00:02");
    // All 300 of second 2 and the five of second 3, which stays under 400. The request also shows
    // that a T between date and time is accepted in place of a blank.
    ASSERT_EQ(page.size(), 305u);
    EXPECT_EQ(page.front().value("uri"), "two/0");
    EXPECT_EQ(page.back().value("uri"), "three/4");

    // The two sides of the boundary: asking for the very second of the entries returns them, one
    // second later returns nothing.
    EXPECT_EQ(journalSince(server, token, "2025-01-14 10:00:03").size(), 5u);
    EXPECT_EQ(journalSince(server, token, "2025-01-14 10:00:04").size(), 0u);

    // A flood within one second comes whole in one page.
    for (int i = 0; i < 450; ++i)
        journal.append(injected(at(2025, 1, 14, 10, 0, 9), "flood/" + std::to_string(i)));
    page = journalSince(server, token, "2025-01-14 10:00:05");
    // The count is above 400 on purpose. If the page were cut there, a client asking again from
    // its newest time would ask for the same second and get the same 400 entries each time.
    ASSERT_EQ(page.size(), 450u);

    // Nil time: from the beginning.
    EXPECT_GE(journalSince(server, token, std::nullopt).size(), 400u);

    // A word, month 13, hour 25 and a date without a time. Each must be refused and not taken as
    // nil, which would send the journal from its beginning.
    for (const char* bad : {"yesterday", "2025-13-01 00:00:00", "2025-01-14 25:00:00", "2025-01-14"})
        EXPECT_EQ(faultOf(soapCall(server, "getJournalSinceEx", {{"authToken", token}, {"timeStamp", bad}, {"clientId", "C"}})),
            "INVALID_TIMESTAMP")
            << bad;
}

TEST(SoapService, SpaceUsageIsTheSumOfFilesAndNeverAboveTheQuota)
{
    TestServer server;
    const std::string token = logIn(server);
    Account& account = *server.account();
    // One file lies in a folder and one at the top, so the sum of 1000 + 234 = 1234 is right only
    // if the count goes through the whole tree.
    StoreOps::makeCollection(account, "d", {}, "");
    StoreOps::writeFile(account, "d/a", std::string(1000, 'a'), {}, "");
    StoreOps::writeFile(account, "b", std::string(234, 'b'), {}, "");

    auto usage = replyContent(soapCall(server, "getSpaceUsage", {{"authToken", token}}));
    ASSERT_EQ(usage.children.size(), 2u);
    EXPECT_EQ(usage.children[0].name, "totalSpace");
    // 1 << 30 is 1,073,741,824 bytes, the quota this test account starts with.
    EXPECT_EQ(usage.value("totalSpace"), std::to_string(1ull << 30));
    EXPECT_EQ(usage.value("usedSpace"), "1234");

    auto info = account.info();
    // The new quota is below the 1234 bytes already stored. No file is removed, but the used space
    // is reported as 1000, so a client that subtracts the two never gets a negative number.
    info.quota = 1000;
    account.setInfo(info);
    usage = replyContent(soapCall(server, "getSpaceUsage", {{"authToken", token}}));
    EXPECT_EQ(usage.value("totalSpace"), "1000");
    EXPECT_EQ(usage.value("usedSpace"), "1000");
}

TEST(SoapService, ConcurrentCallsAreServed)
{
    TestServer server;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<std::string> tokens;
    // 16 threads with 4 log-ins each make 64 calls. The set drops duplicates, so its final size of
    // 64 proves both that no call failed and that no token was given out twice.
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                const HttpReply reply = soapCall(server, "getAuthToken",
                    {{"email", TestServer::bob.name}, {"password", TestServer::bob.password}, {"service", "s"}});
                const auto start = reply.body.find("<authToken");
                // Locked only after the reply has arrived, so the calls themselves can overlap.
                // The lock protects the shared set.
                std::lock_guard lock(mutex);
                // A failed call adds nothing and shows up as a smaller count at the end. The piece
                // stored includes the opening tag, which is harmless, as the values are only
                // compared with each other.
                if (reply.status == 200 && start != std::string::npos)
                    tokens.insert(reply.body.substr(start, reply.body.find("</authToken>") - start));
            }
        });
    }
    // All threads must have ended before tokens is read without the lock, and before the locals
    // they refer to go away.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(tokens.size(), 64u);
}

TEST(SoapService, TokensSurviveARestart)
{
    TestServer server;
    const std::string token = logIn(server);
    // The token was issued before the restart and is used after it, so it has to be kept somewhere
    // other than the server's memory.
    server.restart();
    const HttpReply reply = soapCall(server, "getSpaceUsage", {{"authToken", token}});
    EXPECT_EQ(reply.status, 200) << reply.raw;
}

TEST(SoapService, MalformedRequestsGetAFaultOr4xxAndTheServiceGoesOn)
{
    TestServer server;
    // Sends any body as it is. No action header is added, so the operation has to come from the
    // body unless the caller passes that header.
    const auto post = [&](const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
        return server.request("POST", "/Pages/SOAP", headers, body, nullptr);
    };
    const std::string secretFile = (server.folder() / "secret.txt").string();
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the request naming the file goes out.
    std::ofstream(secretFile) << "TOP-SECRET";

    EXPECT_EQ(faultOf(post("<not xml")), "INVALID_REQUEST");
    EXPECT_EQ(faultOf(post("<a/>")), "INVALID_REQUEST");
    const HttpReply external = post("<!DOCTYPE e [<!ENTITY f SYSTEM \"file://" + secretFile +
        "\">]><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><getAuthToken>"
        "<email>&f;</email><password>x</password></getAuthToken></e:Body></e:Envelope>");
    EXPECT_EQ(faultOf(external), "INVALID_REQUEST");
    // Searches the raw reply, headers included, so the file's content must not turn up in an error
    // message either.
    EXPECT_EQ(external.raw.find("TOP-SECRET"), std::string::npos);
    // A well-formed call with an unknown name gets a fault of its own, distinct from the
    // INVALID_REQUEST given for text that can't be read as a call.
    EXPECT_EQ(faultOf(soapCall(server, "deleteEverything", {})), "UNKNOWN_OPERATION");
    // Without a namespace of its own a call is answered in the service namespace of this host.
    const HttpReply bare = post("<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
                                "<getClientParameters/></e:Body></e:Envelope>");
    EXPECT_EQ(bare.status, 200);
    EXPECT_NE(bare.body.find("xmlns:ns=\"http://127.0.0.1/Storage/API\""), std::string::npos) << bare.body;
    // The header names getSpaceUsage while the body calls getAuthToken. The request is refused,
    // and neither of the two is picked over the other.
    EXPECT_EQ(faultOf(server.request("POST", "/Pages/SOAP", {{"SOAPAction", "\"urn:#getSpaceUsage\""}},
                  "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><getAuthToken>"
                  "<email>a</email><password>b</password></getAuthToken></e:Body></e:Envelope>",
                  nullptr)),
        "INVALID_REQUEST");

    // Bodies larger than any call are refused before they are read: the reply comes while the
    // client still holds the rest.
    const std::string head = "POST /Pages/SOAP HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Works on the socket directly, to announce 10 MiB and send just the first few bytes. A server
    // that waited for the whole body would not answer here.
    const int fd = connectLoopback(server.port());
    ASSERT_TRUE(sendAll(fd, head + "Content-Length: " + std::to_string(10 << 20) + "\r\n\r\n<e:Envelope"));
    std::string early;
    char c;
    // Reads byte by byte up to the blank line that ends the headers, which is enough for the
    // status. The limit of 4096 and the check on recv end the loop if that line never comes.
    while (!early.ends_with("\r\n\r\n") && early.size() < 4096 && ::recv(fd, &c, 1, 0) == 1)
        early += c;
    ::close(fd);
    EXPECT_EQ(parseReply(early).status, 413) << early;
    // One byte above the limit, this time with the body really sent, so the limit is checked at
    // its edge as well.
    EXPECT_EQ(post(std::string(Soap::MaxRequestBytes + 1, ' ')).status, 413);

    // A body cut short (the client went away) is not parsed.
    const int cutFd = connectLoopback(server.port());
    // Announces 500 bytes and sends 11. Shutting down only the writing side tells the server that
    // no more will come, while its reply can still be read.
    ASSERT_TRUE(sendAll(cutFd, head + "Content-Length: 500\r\n\r\n<e:Envelope"));
    ::shutdown(cutFd, SHUT_WR);
    const HttpReply cut = parseReply(readUntilClose(cutFd));
    ::close(cutFd);
    // Either outcome is accepted, a plain 400 or no status at all. A SOAP fault would come with
    // status 500 and mean that the partial body had been treated as a request.
    EXPECT_TRUE(cut.status == 0 || cut.status == 400) << cut.raw;

    const HttpReply get = server.request("GET", "/Pages/SOAP", {}, {}, nullptr);
    // HTTP requires a 405 reply to list the permitted methods in Allow, here just POST.
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("Allow"), "POST");

    // A normal call at the end, on the same server, shows that none of the requests above stopped
    // it or left it unable to answer.
    EXPECT_EQ(soapCall(server, "getClientParameters", {{"authToken", std::nullopt}, {"clientId", ""}, {"service", "s"}}).status,
        200);
}

} // namespace StorageServer::Testing
