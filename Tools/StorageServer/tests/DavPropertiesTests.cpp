/*
 * Checks the XML and date layer of the WebDAV service without a server, by calling its functions
 * directly. Resources go into multiStatus and come out as a reply body, which is compared as text.
 * Request bodies go the other way, through parsePropfind and parsePropertyUpdate, into structures
 * whose names, values and order are checked, and a body that cannot be used must end in an
 * XmlError. HTTP dates are tested in both directions, since replies and time updates carry them.
 */
#include <gtest/gtest.h>

#include "Tools/StorageServer/DavProperties.h"

using namespace StorageServer::Dav;

namespace {

KoviUtils::Timestamp at(const char* http)
{
    // The text must parse: parseHttpDate returns an empty optional for a bad date, which must not
    // be dereferenced, so pass well-formed dates only.
    return *parseHttpDate(http);
}

} // namespace

// Creation dates in RFC 3339, as WebDAV has them; modification dates as HTTP dates.
TEST(DavPropertiesTests, AllPropReplyHasTheShapeTheClientReads)
{
    // The fields are filled by position: path, collection flag, size, creation time, modification
    // time, resource id, read-only, immutable.
    Resource folder{"Docs/My Folder", true, 0, at("Mon, 13 Jan 2025 09:00:00 GMT"), at("Mon, 13 Jan 2025 09:00:00 GMT"),
                    "r-1042", false, false};
    // The two times differ by a minute, so a reply that swapped creation and modification would
    // fail the comparison below.
    Resource file{"Docs/report v2.txt", false, 1234, at("Mon, 13 Jan 2025 09:01:00 GMT"),
                  at("Mon, 13 Jan 2025 09:02:00 GMT"), "r-1043", false, false};
    // An empty request is answered with the full set of properties. The reply is compared whole,
    // so the order of the elements counts too. The folder's href ends in a slash and its
    // resourcetype holds a collection element; the file has neither.
    EXPECT_EQ(
        multiStatus({folder, file}, {}),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/Docs/My%20Folder/</D:href><D:propstat><D:prop><D:creationdate>2025-01-13T09:00:00Z</D:creationdate><D:getcontentlength>0</D:getcontentlength><D:getlastmodified>Mon, 13 Jan 2025 09:00:00 GMT</D:getlastmodified><D:resourceid>r-1042</D:resourceid><D:read-only>false</D:read-only><D:immutable>false</D:immutable><D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response><D:response><D:href>/Docs/report%20v2.txt</D:href><D:propstat><D:prop><D:creationdate>2025-01-13T09:01:00Z</D:creationdate><D:getcontentlength>1234</D:getcontentlength><D:getlastmodified>Mon, 13 Jan 2025 09:02:00 GMT</D:getlastmodified><D:resourceid>r-1043</D:resourceid><D:read-only>false</D:read-only><D:immutable>false</D:immutable><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
}

TEST(DavPropertiesTests, HrefsAndTextsAreEscaped)
{
    // Both flags are true here, unlike in the other tests, and the two times are left at their
    // defaults.
    Resource file{"A&B/\xC3\xA9t\xC3\xA9 #1.txt", false, 5, {}, {}, "id<&>", true, true};
    const std::string xml = multiStatus({file}, {});
    // Two escapings meet in an href. UTF-8 bytes, the space and # are percent-encoded, as a bare #
    // would begin a fragment; & may stand in a path and is escaped for XML only.
    EXPECT_NE(xml.find("<D:href>/A&amp;B/%C3%A9t%C3%A9%20%231.txt</D:href>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<D:resourceid>id&lt;&amp;&gt;</D:resourceid>"), std::string::npos);
    EXPECT_NE(xml.find("<D:read-only>true</D:read-only><D:immutable>true</D:immutable>"), std::string::npos);
    // A file without times reports the placeholder that marks an unfinished upload.
    EXPECT_NE(xml.find("<D:getlastmodified>Fri, 02 Jan 1970 00:00:00 GMT</D:getlastmodified>"), std::string::npos);
    // The root has no path of its own and still needs an href, a single slash.
    EXPECT_EQ(hrefOf(Resource{}), "/");
}

TEST(DavPropertiesTests, NamedPropertiesAreAnsweredFoundAndMissing)
{
    const PropfindRequest request = parsePropfind(
        "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\" xmlns:x=\"urn:x\"><prop><getcontentlength/><x:color/>"
        "<resourcetype/></prop></propfind>");
    ASSERT_EQ(request.kind, PropfindRequest::Kind::Prop);
    // The size is asserted, not expected, because the next check indexes into the list.
    ASSERT_EQ(request.properties.size(), 3u);
    // A name is kept as namespace URI plus local name; the prefix x from the request is gone.
    EXPECT_EQ(request.properties[1], (PropertyName{"urn:x", "color"}));

    Resource file{"f", false, 7, {}, {}, "r1", false, false};
    // One response carries two propstat blocks: the known properties with 200 and the unknown one
    // with 404. The unknown name comes back under a prefix declared on the element itself, so the
    // reply does not depend on the client's prefixes.
    EXPECT_EQ(multiStatus({file}, request),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/f</D:href>"
              "<D:propstat><D:prop><D:getcontentlength>7</D:getcontentlength><D:resourcetype/></D:prop>"
              "<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><Z:color xmlns:Z=\"urn:x\"/></D:prop>"
              "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response></D:multistatus>");

    // A PROPFIND without a body counts as a request for all properties.
    EXPECT_EQ(parsePropfind("").kind, PropfindRequest::Kind::AllProp);
    EXPECT_EQ(parsePropfind("<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>").kind, PropfindRequest::Kind::AllProp);
    EXPECT_EQ(parsePropfind("<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>").kind, PropfindRequest::Kind::PropName);
}

TEST(DavPropertiesTests, ClientTimeUpdateIsRead)
{
    const PropertyUpdate update = parsePropertyUpdate(
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:kovi:win32-file-times\"><D:set><D:prop>"
        "<Z:creationdate>Mon, 13 Jan 2025 09:01:00 GMT</Z:creationdate>"
        "<Z:lastaccessed>Mon, 13 Jan 2025 09:03:00 GMT</Z:lastaccessed>"
        "<Z:getlastmodified>Mon, 13 Jan 2025 09:02:00 GMT</Z:getlastmodified></D:prop></D:set>"
        "<D:remove><D:prop><Z:other/></D:prop></D:remove></D:propertyupdate>");
    // Set and remove end up in one list in document order: three times to set at 0 to 2, then the
    // removal at 3.
    ASSERT_EQ(update.items.size(), 4u);
    // FileTimesNamespace has to equal the URI that the body above binds to Z.
    EXPECT_EQ(update.items[0].name, (PropertyName{std::string(FileTimesNamespace), "creationdate"}));
    EXPECT_EQ(update.items[0].value, "Mon, 13 Jan 2025 09:01:00 GMT");
    EXPECT_EQ(update.items[2].name.name, "getlastmodified");
    EXPECT_FALSE(update.items[2].remove);
    EXPECT_TRUE(update.items[3].remove);
}

TEST(DavPropertiesTests, HostileOrBrokenBodiesAreRefused)
{
    const char* bodies[] = {
        "<D:propertyupdate xmlns:D=\"DAV:\"><D:set>",
        "not xml at all",
        "<D:propfind xmlns:D=\"DAV:\"/>", // right document for the other verb
        "<propertyupdate xmlns=\"urn:not-dav\"><set><prop><a/></prop></set></propertyupdate>",
        "<D:propertyupdate xmlns:D=\"DAV:\"/>",
        // External entity: must never be fetched or read.
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:a>&x;</D:a></D:prop></D:set></D:propertyupdate>",
        // Entity expansion bomb.
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:a>&b;</D:a></D:prop></D:set></D:propertyupdate>",
    };
    for (const char* body : bodies) {
        // The body is streamed on failure because the loop alone would not tell which entry was
        // accepted.
        EXPECT_THROW(parsePropertyUpdate(body), XmlError) << body;
    }
    EXPECT_THROW(parsePropfind("<D:propfind xmlns:D=\"DAV:\"><D:prop>"), XmlError);
    // A property name without a namespace cannot be answered in a reply that is well-formed with
    // namespaces: an undeclared prefix, no namespace, or an emptied default namespace.
    const char* unnamed[] = {
        "<D:propfind xmlns:D=\"DAV:\"><D:prop><x:foo/></D:prop></D:propfind>",
        "<D:propfind xmlns:D=\"DAV:\"><D:prop><foo/></D:prop></D:propfind>",
        "<propfind xmlns=\"DAV:\"><prop><getcontentlength/><foo xmlns=\"\"/></prop></propfind>",
    };
    for (const char* body : unnamed) {
        EXPECT_THROW(parsePropfind(body), XmlError) << body;
    }
    // Updates follow the same rule as PROPFIND: the prefix x is never declared, so the name has no
    // namespace.
    EXPECT_THROW(parsePropertyUpdate("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x:foo>1</x:foo></D:prop>"
                                     "</D:set></D:propertyupdate>"),
                 XmlError);
    EXPECT_THROW(parsePropfind(std::string(MaxXmlBodyBytes + 1, ' ') + "<x/>"), XmlError);
}

TEST(DavPropertiesTests, HttpDatesRoundTripAndBadOnesAreRejected)
{
    EXPECT_EQ(httpDate(at("Tue, 14 Jan 2025 10:00:05 GMT")), "Tue, 14 Jan 2025 10:00:05 GMT");
    // A default timestamp is written as 2 January 1970, the value that stands for a file without
    // times.
    EXPECT_EQ(httpDate({}), "Fri, 02 Jan 1970 00:00:00 GMT");
    // Bad dates give an empty optional, not an exception: free text, an unknown month and a day
    // past the end of the month.
    EXPECT_FALSE(parseHttpDate("yesterday"));
    EXPECT_FALSE(parseHttpDate("Tue, 14 Foo 2025 10:00:05 GMT"));
    EXPECT_FALSE(parseHttpDate("Tue, 44 Jan 2025 10:00:05 GMT"));
}
