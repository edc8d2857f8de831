/*
 * Checks the SOAP text layer without a server: requests parsed into a Call, the operation read
 * from an action header value, and the builders for reply and fault envelopes. Requests are given
 * as literal text, so broken markup and odd bytes reach parseCall exactly as written. Replies are
 * searched for expected fragments, and one of them is fed back through parseCall, which ties the
 * writing side to the reading side. The tests share only the constant log-in envelope and a small
 * wrapping helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "Tools/StorageServer/SoapMessage.h"

namespace StorageServer::Soap {

namespace {

// The envelope as the client writes it for a log-in.
const std::string ClientLogin = R"(<?xml version="1.0" encoding="utf-8"?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"
    xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    soap:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
 <soap:Body>
  <ns:getAuthToken xmlns:ns="http://svc.example.test/Storage/API">
   <email xsi:type="xsd:string">user@example.test</email>
   <password xsi:type="xsd:string">s&amp;cr&lt;t <![CDATA[x]]></password>
   <service xsi:type="xsd:string">WinClient 2.2.0.3</service>
  </ns:getAuthToken>
 </soap:Body>
</soap:Envelope>)";

// Uses the prefix e instead of soap, so a reader that looked for the literal prefix rather than
// the namespace would fail. The body goes in unescaped, which lets callers pass broken markup.
std::string envelope(const std::string& body)
{
    return "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">" + body + "</e:Envelope>";
}

} // namespace

TEST(SoapMessage, ReadsTheClientsCallWithArgumentsInOrder)
{
    const Call call = parseCall(ClientLogin);
    EXPECT_EQ(call.operation, "getAuthToken");
    EXPECT_EQ(call.operationNamespace, "http://svc.example.test/Storage/API");
    // Fatal on purpose: the index reads below would run past the end of a shorter list.
    ASSERT_EQ(call.arguments.size(), 3u);
    EXPECT_EQ(call.arguments[0].first, "email");
    EXPECT_EQ(call.arguments[2].first, "service");
    EXPECT_EQ(call.text("email"), "user@example.test");
    // The value is spread over plain text, two escaped characters and a CDATA section; the reader
    // has to join them into one string.
    EXPECT_EQ(call.text("password"), "s&cr<t x");
    EXPECT_FALSE(call.has("authToken"));
}

TEST(SoapMessage, NilArgumentsAndOtherPrefixesAndAHeader)
{
    // The header comes first and has a child element of its own, which must not be taken for the
    // operation.
    const Call call = parseCall(envelope(
        "<e:Header><x:Trace xmlns:x=\"urn:t\">1</x:Trace></e:Header>"
        "<e:Body><getClientParameters xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<authToken i:nil=\"true\"/><clientId></clientId><service i:nil=\"false\">s</service>"
        "</getClientParameters></e:Body>"));
    EXPECT_EQ(call.operation, "getClientParameters");
    EXPECT_EQ(call.operationNamespace, "");
    // Nil and empty are different answers: a nil argument is present but has no text, an empty one
    // has the text "". A nil attribute set to false counts as an ordinary value.
    EXPECT_TRUE(call.has("authToken"));
    EXPECT_EQ(call.text("authToken"), std::nullopt);
    EXPECT_EQ(call.text("clientId"), "");
    EXPECT_EQ(call.text("service"), "s");
}

TEST(SoapMessage, MalformedRequestsAreRefusedWithoutTouchingAnythingOutside)
{
    // Well-formed on its own, so cases built on it fail for what is done around it: the cut at 60
    // characters falls inside the namespace URI of the opening tag, and another case puts a
    // document type in front.
    const std::string body = "<e:Body><op><a>1</a></op></e:Body>";
    const std::string cases[] = {
        "",
        "not xml at all",
        envelope(body).substr(0, 60),
        "<Envelope><Body><op></Body></Envelope>",
        "<Other><Body><op/></Body></Other>",
        envelope("<e:Header/>"),
        envelope("<e:Body></e:Body>"),
        envelope("<e:Body><op><a><b>nested</b></a></op></e:Body>"),
        // Entities of the sender's, internal (expansion bombs) or external (file reads), never
        // get a chance: a document type declaration is refused outright.
        "<!DOCTYPE e [<!ENTITY x \"xxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;\">]>" +
            envelope("<e:Body><op><a>&y;</a></op></e:Body>"),
        "<!DOCTYPE e [<!ENTITY f SYSTEM \"file:///etc/passwd\">]>" + envelope("<e:Body><op><a>&f;</a></op></e:Body>"),
        "<!DOCTYPE e SYSTEM \"http://192.0.2.1/e.dtd\">" + envelope(body),
        envelope("<e:Body><op><a>&undefined;</a></op></e:Body>"),
        envelope("<e:Body><op>" + [] {
            // Each of the forty arguments is fine by itself; it is the call as a whole that must
            // be refused.
            std::string many;
            for (int i = 0; i < 40; ++i)
                many += "<a>1</a>";
            return many;
        }() + "</op></e:Body>"),
        envelope("<e:Body><op><a>" + std::string(MaxRequestBytes, 'x') + "</a></op></e:Body>"),
        envelope("<e:Body>" + std::string(3000, '<') + "</e:Body>"),
        envelope("<e:Body><op><a>\xff\xfe</a></op></e:Body>"),
    };
    // Some cases are very long, so a failure prints just the first 120 characters.
    for (const std::string& text : cases)
        EXPECT_THROW(parseCall(text), MalformedRequest) << text.substr(0, 120);

    // The elements are opened and never closed. Parsing has to end in the usual exception, not in
    // exhausted stack space.
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<d>";
    EXPECT_THROW(parseCall(envelope("<e:Body><op>" + deep + "</op></e:Body>")), MalformedRequest);
}

TEST(SoapMessage, OperationFromAction)
{
    // The operation is what follows the #, once blanks and quotes around the value are dropped.
    // Without a # the result is empty, even when a name follows the colon.
    const std::pair<std::string, std::string> cases[] = {
        {"\"urn:#getAuthToken\"", "getAuthToken"},
        {"urn:#getSpaceUsage", "getSpaceUsage"},
        {" \"#getJournalSinceEx\" ", "getJournalSinceEx"},
        {"\"http://h/Storage/API#getSpaceUsage\"", "getSpaceUsage"},
        {"\"urn:getAuthToken\"", ""},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& [action, operation] : cases)
        EXPECT_EQ(operationFromAction(action), operation) << action;
}

TEST(SoapMessage, RepliesEscapeTextAndMarkNilAndParseBack)
{
    Call call;
    call.operation = "getJournalSinceEx";
    call.operationNamespace = "http://h/Storage/API";
    const std::string item = stringElement("uri", std::string("a&b/<c>\"'")) + stringElement("modifyTime", std::nullopt) +
        intElement("isDir", 1);
    // Passing the item twice is what makes the array type end in [2]. The number is the largest
    // unsigned 64-bit value; going through a signed type would print it as -1.
    const std::string reply = responseEnvelope(call, arrayElement("journalEx", "journalEntryEx", {item, item}) +
        integerElement("n", 18446744073709551615ull, "xsd:nonNegativeInteger"));

    EXPECT_NE(reply.find("<ns:getJournalSinceExResponse>"), std::string::npos);
    EXPECT_NE(reply.find("xmlns:ns=\"http://h/Storage/API\""), std::string::npos);
    EXPECT_NE(reply.find("soapenc:arrayType=\"ns:journalEntryEx[2]\""), std::string::npos);
    EXPECT_NE(reply.find("<modifyTime xsi:nil=\"true\"/>"), std::string::npos);
    EXPECT_NE(reply.find("<isDir xsi:type=\"xsd:int\">1</isDir>"), std::string::npos);
    EXPECT_NE(reply.find(">18446744073709551615</n>"), std::string::npos);

    // Our own reader takes it back: escaping is sound and the reply is well-formed.
    const Call back = parseCall(responseEnvelope("x", "urn:y", stringElement("uri", std::string("a&b/<c>\"'\r"))));
    // The reply element is the operation name with Response appended, so x comes back as
    // xResponse.
    EXPECT_EQ(back.operation, "xResponse");
    // The carriage return is the telling character: XML parsers turn a literal one into a line
    // feed, so it survives only if written as a character reference.
    EXPECT_EQ(back.text("uri"), "a&b/<c>\"'\r");
}

TEST(SoapMessage, FaultsCarryTheCodeAsFaultString)
{
    const std::string client = faultEnvelope(FaultSide::Client, "LOGIN_INVALID");
    EXPECT_NE(client.find("<soap:Fault><faultcode>soap:Client</faultcode><faultstring>LOGIN_INVALID</faultstring>"),
        std::string::npos)
        << client;
    const std::string server = faultEnvelope(FaultSide::Server, "SERVICE_UNAVAILABLE");
    EXPECT_NE(server.find("<faultcode>soap:Server</faultcode>"), std::string::npos);
    EXPECT_NO_THROW(parseCall(server));
}

} // namespace StorageServer::Soap
