// The reader of PROPFIND replies, fed canned bodies: what it takes from each response, the name
// rules, the failure outcomes, and leaving out the requested folder itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "KoviCore/Remote/RemoteProperties.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Timestamp.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

namespace {

using Sync::PropertyReply;
using Sync::Storage;
using KoviUtils::Timestamp;

// The XML declaration may only stand at the very start of a document, so every body that uses this
// text puts it first, ahead of the root element.
const std::string Head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Expected times go through the same class as the ones under test, so both sides of a comparison
// are Timestamp values and no test has to know their inner form.
Timestamp http(const char* text)
{
    return Timestamp(Timestamp::fromHttp(text));
}

// The UTF-16 log file as UTF-8 text.
std::string logText(const std::filesystem::path& file)
{
    // Binary mode matters on Windows: text mode would turn a CR LF byte pair into one byte and
    // shift every two-byte unit after it.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole units only: the division drops an odd last byte, so the copy below reads no more than
    // the file gave. A file that cannot be opened yields no bytes and so no units, and the checks
    // on the text then fail.
    std::u16string units(bytes.size() / 2, u'\0');
    // The bytes are taken in the machine's own order, so the log has to be written in that order
    // too, which on Windows is little-endian.
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return Platform::WideToUtf8(Platform::Utf16ToWide(units));
}

// Feeds the body in pieces of `piece` bytes (the parser must not care where they are cut).
Storage::Listing parse(const std::string& body, const std::wstring& self = {}, std::size_t piece = 7)
{
    // A fresh reader for each call, so nothing carries over from one body, or one piece size, to
    // the next.
    PropertyReply reply;
    // The last piece is whatever remains: 16 bytes in pieces of 7 go in as 7, 7 and 2. An empty
    // body makes no call to feed at all, which is the "no document" case of the failure test. A
    // piece of 0 would loop for ever.
    for (std::size_t at = 0; at < body.size(); at += piece)
        reply.feed(body.data() + at, std::min(piece, body.size() - at));
    Storage::Listing listing;
    // An empty self leaves no response out, while a path drops the response for that folder.
    // Errors from feeding and from finishing both leave through this helper, so a test that
    // expects a failure does not depend on which of the two steps raises it.
    reply.finish(listing, KoviUtils::UnixPath(L"Docs"), self);
    return listing;
}

// One response with the given href and the given content of its D:prop.
std::string response(const std::string& href, const std::string& prop)
{
    // Both arguments go in unescaped, so a caller can pass nested elements or an entity reference
    // such as &x; and the parser sees them as markup. The D prefix is not declared here; the
    // enclosing element must bind it, and a test can bind it to something else.
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + prop +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string multistatus(const std::string& responses)
{
    // Binds D to "DAV:" for everything that response() builds. With an empty argument the result
    // is still well-formed, just without any response in it.
    return Head + "<D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
}

// The keys are the decoded last segments of the hrefs without a trailing slash, so
// "/Docs/My%20Folder/" is found as "My Folder". The dates here are in the HTTP form even for
// creationdate, for which the next tests also use RFC 3339.
TEST(RemotePropertiesReply, ReadsTheServersCompactReply)
{
    const std::string body = multistatus(
        response("/Docs/My%20Folder/",
                 "<D:creationdate>Mon, 13 Jan 2025 09:00:00 GMT</D:creationdate><D:getcontentlength>0"
                 "</D:getcontentlength><D:getlastmodified>Mon, 13 Jan 2025 09:00:00 GMT</D:getlastmodified>"
                 "<D:resourceid>r-1042</D:resourceid><D:read-only>false</D:read-only><D:immutable>false"
                 "</D:immutable><D:resourcetype><D:collection/></D:resourcetype>") +
        response("/Docs/report%20v2.txt",
                 "<D:creationdate>Mon, 13 Jan 2025 09:01:00 GMT</D:creationdate><D:getcontentlength>1234"
                 "</D:getcontentlength><D:getlastmodified>Mon, 13 Jan 2025 09:02:00 GMT</D:getlastmodified>"
                 "<D:resourceid>r-1043</D:resourceid><D:read-only>false</D:read-only><D:immutable>true"
                 "</D:immutable><D:resourcetype/>"));

    // Pieces of one byte cut every tag, percent escape and date in the middle, 7 is the default of
    // the helper, and the full size feeds the body in one go. All three must give the same
    // listing.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), body.size()}) {
        SCOPED_TRACE(piece);
        const Storage::Listing listing = parse(body, {}, piece);
        ASSERT_EQ(listing.size(), 2u);
        const Storage::FileProps& folder = listing.at(L"My Folder");
        EXPECT_TRUE(folder.directory);
        EXPECT_EQ(folder.id, L"r-1042");
        EXPECT_EQ(folder.created, http("Mon, 13 Jan 2025 09:00:00 GMT"));
        const Storage::FileProps& file = listing.at(L"report v2.txt");
        EXPECT_FALSE(file.directory);
        EXPECT_EQ(file.size, 1234u);
        EXPECT_EQ(file.created, http("Mon, 13 Jan 2025 09:01:00 GMT"));
        EXPECT_EQ(file.modified, http("Mon, 13 Jan 2025 09:02:00 GMT"));
        EXPECT_EQ(file.id, L"r-1043");
        EXPECT_FALSE(file.readOnly);
        // The file is immutable but not read-only, which shows that the two flags are read
        // separately.
        EXPECT_TRUE(file.immutable);
        // Fields a reply does not carry stay as a fresh record has them.
        EXPECT_TRUE(file.accessed.isNull());
        EXPECT_FALSE(file.hidden);
    }
}

TEST(RemotePropertiesReply, IndentationIsNotAChildNode)
{
    // Pretty-printed: the first child of propstat and of resourcetype is white space as text.
    const std::string body = Head + "<D:multistatus xmlns:D=\"DAV:\">\n"
                                    "  <D:response>\n"
                                    "    <D:href>/Docs/sub/</D:href>\n"
                                    "    <D:propstat>\n"
                                    "      <D:prop>\n"
                                    "        <D:getcontentlength> 42 </D:getcontentlength>\n"
                                    "        <D:resourcetype>\n"
                                    "          <D:collection/>\n"
                                    "        </D:resourcetype>\n"
                                    "      </D:prop>\n"
                                    "    </D:propstat>\n"
                                    "  </D:response>\n"
                                    "</D:multistatus>\n";
    // The propstat in this body has no status element, and its properties are read all the same.
    const Storage::Listing listing = parse(body);
    ASSERT_EQ(listing.count(L"sub"), 1u);
    // The white space before the collection element arrives as a text node. A reader that took the
    // first node of resourcetype, and not its first element, would see a plain file here.
    EXPECT_TRUE(listing.at(L"sub").directory);
    // The white space around the number is skipped: " 42 " reads as 42.
    EXPECT_EQ(listing.at(L"sub").size, 42u);
}

TEST(RemotePropertiesReply, PropertyValues)
{
    // One property text and the whole outcome expected from it, so each row also checks that the
    // other fields keep their defaults.
    struct Case {
        const char* prop;
        std::uint64_t size;
        bool readOnly;
        bool immutable;
        bool directory;
    };
    // A length is read up to the first character that is not a digit, so "123abc" gives 123, while
    // "abc", "-5" and an empty element give 0. A flag is set by the word "true" in any letter
    // case, and "1" does not count. The collection element makes a directory only as the first
    // element of resourcetype, so one that follows principal is ignored.
    const Case cases[] = {
        {"<D:getcontentlength>123abc</D:getcontentlength>", 123, false, false, false},
        {"<D:getcontentlength></D:getcontentlength>", 0, false, false, false},
        {"<D:getcontentlength>abc</D:getcontentlength>", 0, false, false, false},
        {"<D:getcontentlength>-5</D:getcontentlength>", 0, false, false, false},
        {"<D:read-only>TRUE</D:read-only>", 0, true, false, false},
        {"<D:read-only>1</D:read-only>", 0, false, false, false},
        {"<D:immutable>tRuE</D:immutable>", 0, false, true, false},
        {"<D:resourcetype></D:resourcetype>", 0, false, false, false},
        {"<D:resourcetype><D:principal/><D:collection/></D:resourcetype>", 0, false, false, false},
        {"<D:resourcetype><D:collection/></D:resourcetype>", 0, false, false, true},
        // Property names compare exactly: another letter case is another element.
        {"<D:GetContentLength>7</D:GetContentLength><D:Read-Only>true</D:Read-Only>", 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prop);
        // The href has no trailing slash, so the directory flag can only come from resourcetype.
        const Storage::Listing listing = parse(multistatus(response("/Docs/x", c.prop)));
        ASSERT_EQ(listing.size(), 1u);
        const Storage::FileProps& props = listing.at(L"x");
        EXPECT_EQ(props.size, c.size);
        EXPECT_EQ(props.readOnly, c.readOnly);
        // The one read-only property sets both fields, and they must agree after reading.
        EXPECT_EQ(props.serverReadOnly, c.readOnly);
        EXPECT_EQ(props.immutable, c.immutable);
        EXPECT_EQ(props.directory, c.directory);
    }
}

TEST(RemotePropertiesReply, NamesFromHrefs)
{
    // Percent escapes are bytes of UTF-8, decoded before the text is widened: %E2%82%AC is the
    // single character U+20AC. Hex digits may be lower case, as in %2b for a plus sign. Scheme,
    // host and port fall away because only the last segment counts.
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"/Docs/My%20Folder/", L"My Folder"},
        {"/Docs/%C3%A9t%C3%A9%20%E2%82%AC.txt", L"\u00e9t\u00e9 \u20ac.txt"},
        {"http://storage.example:8080/Docs/a%2bb.txt", L"a+b.txt"},
        {"https://storage.example/Docs/Sub/", L"Sub"},
        {"/Docs/plain", L"plain"},
    };
    for (const auto& [href, name] : cases) {
        SCOPED_TRACE(href);
        EXPECT_EQ(PropertyReply::nameOfHref(href), name);
        // The listing must use the same name as its key, so the static function and the reader
        // cannot drift apart. The empty property text shows that a response without properties
        // still makes an entry.
        EXPECT_EQ(parse(multistatus(response(href, ""))).count(name), 1u);
    }
}

TEST(RemotePropertiesReply, LaterResponsesAndPropstatsWin)
{
    // Names differing in case are one entry (the later); a later propstat overwrites an earlier.
    const std::string body = multistatus(
        response("/Docs/Report.txt", "<D:getcontentlength>1</D:getcontentlength>") +
        "<D:response><D:href>/Docs/REPORT.TXT</D:href>"
        "<D:propstat><D:prop><D:getcontentlength>2</D:getcontentlength><D:resourceid>a</D:resourceid></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
        "<D:propstat><D:prop><D:getcontentlength>3</D:getcontentlength></D:prop>"
        "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>");
    // Traced through: Report.txt enters with size 1, REPORT.TXT replaces it with size 2 and id
    // "a", and the second propstat then sets the size to 3. That propstat has no resourceid, so
    // the id from the first one stays. Its 404 status does not keep its value out.
    const Storage::Listing listing = parse(body);
    ASSERT_EQ(listing.size(), 1u);
    // The lookup uses a third spelling, so it is the listing itself that compares names without
    // regard to letter case.
    EXPECT_EQ(listing.at(L"report.txt").size, 3u);
    EXPECT_EQ(listing.at(L"report.txt").id, L"a");
}

// The same two entries as standard servers write them: any prefix (or none) bound to "DAV:",
// creation dates in RFC 3339, pretty-printed, with properties of other namespaces beside them.
TEST(RemotePropertiesReply, ElementsAreReadByNamespaceWhateverThePrefix)
{
    // The body is a string and not a literal pointer, because the rows are put together at run
    // time from Head and the helpers.
    struct Case {
        const char* label;
        std::string body;
    };
    // Each body must yield the same two entries, so the creation dates are one instant in
    // different forms: 10:01:00+01:00 is 09:01:00 GMT, and the fraction in 09:00:00.52Z makes no
    // difference to the comparison. A new row has to describe these same entries, or the shared
    // checks below will not fit it.
    const Case cases[] = {
        {"the service's own", multistatus(
             response("/Docs/My%20Folder/",
                      "<D:creationdate>Mon, 13 Jan 2025 09:00:00 GMT</D:creationdate><D:resourcetype><D:collection/>"
                      "</D:resourcetype>") +
             response("/Docs/report%20v2.txt",
                      "<D:creationdate>Mon, 13 Jan 2025 09:01:00 GMT</D:creationdate><D:getcontentlength>1234"
                      "</D:getcontentlength><D:getlastmodified>Mon, 13 Jan 2025 09:02:00 GMT</D:getlastmodified>"
                      "<D:resourceid>r-1043</D:resourceid><D:read-only>true</D:read-only><D:resourcetype/>"))},
        // Live properties under "lp1", the rest under "D", a server namespace of its own beside.
        {"lp1", Head + "<D:multistatus xmlns:D=\"DAV:\" xmlns:ns0=\"DAV:\">\n"
                       "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">\n"
                       "<D:href>/Docs/My%20Folder/</D:href>\n<D:propstat>\n<D:prop>\n"
                       "<lp1:resourcetype><D:collection/></lp1:resourcetype>\n"
                       "<lp1:creationdate>2025-01-13T09:00:00Z</lp1:creationdate>\n"
                       "<lp1:getetag>\"1000-5f3a\"</lp1:getetag>\n"
                       "<D:getcontenttype>httpd/unix-directory</D:getcontenttype>\n"
                       "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n"
                       "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">\n"
                       "<D:href>/Docs/report%20v2.txt</D:href>\n<D:propstat>\n<D:prop>\n"
                       "<lp1:resourcetype/>\n<lp1:creationdate>2025-01-13T10:01:00+01:00</lp1:creationdate>\n"
                       "<lp1:getcontentlength>1234</lp1:getcontentlength>\n"
                       "<lp1:getlastmodified>Mon, 13 Jan 2025 09:02:00 GMT</lp1:getlastmodified>\n"
                       "<lp2:executable>F</lp2:executable>\n<D:resourceid>r-1043</D:resourceid>\n"
                       "<lp1:read-only>true</lp1:read-only>\n"
                       "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n"
                       "</D:multistatus>\n"},
        {"default namespace",
         Head + "<multistatus xmlns=\"DAV:\"><response><href>/Docs/My%20Folder/</href><propstat><prop>"
                "<creationdate>2025-01-13T09:00:00.52Z</creationdate><resourcetype><collection/></resourcetype>"
                "</prop></propstat></response><response><href>/Docs/report%20v2.txt</href><propstat><prop>"
                "<creationdate>2025-01-13T09:01:00Z</creationdate><getcontentlength>1234</getcontentlength>"
                "<getlastmodified>Mon, 13 Jan 2025 09:02:00 GMT</getlastmodified><resourceid>r-1043</resourceid>"
                "<read-only>true</read-only><resourcetype/></prop></propstat></response></multistatus>"},
        // Every element under another prefix; "D" itself bound elsewhere, and properties of the
        // same local names in other namespaces, which are not the ones read.
        {"mixed", Head + "<a:multistatus xmlns:a=\"DAV:\" xmlns:D=\"urn:not-dav\"><b:response xmlns:b=\"DAV:\">"
                         "<a:href>/Docs/My%20Folder/</a:href><b:propstat><a:prop>"
                         "<c:resourcetype xmlns:c=\"DAV:\"><b:collection/></c:resourcetype>"
                         "<a:creationdate>Mon, 13 Jan 2025 09:00:00 GMT</a:creationdate>"
                         "<D:getcontentlength>77</D:getcontentlength>"
                         "</a:prop></b:propstat></b:response>"
                         "<a:response><b:href xmlns:b=\"DAV:\">/Docs/report%20v2.txt</b:href><a:propstat><a:prop>"
                         "<x:creationdate xmlns:x=\"urn:other\">yesterday</x:creationdate>"
                         "<a:creationdate>2025-01-13T09:01:00Z</a:creationdate>"
                         "<a:getcontentlength>1234</a:getcontentlength>"
                         "<getlastmodified xmlns=\"DAV:\">Mon, 13 Jan 2025 09:02:00 GMT</getlastmodified>"
                         "<a:resourceid>r-1043</a:resourceid><a:read-only>true</a:read-only>"
                         "<D:read-only>false</D:read-only><D:resourcetype><D:collection/></D:resourcetype>"
                         "</a:prop></a:propstat></a:response></a:multistatus>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Storage::Listing listing = parse(c.body);
        ASSERT_EQ(listing.size(), 2u);
        const Storage::FileProps& folder = listing.at(L"My Folder");
        EXPECT_TRUE(folder.directory);
        // No body gives the folder a DAV: length. In the "mixed" row a length of 77 stands in
        // another namespace, and reading it by local name alone would show up here.
        EXPECT_EQ(folder.size, 0u);
        EXPECT_EQ(folder.created, http("Mon, 13 Jan 2025 09:00:00 GMT"));
        const Storage::FileProps& file = listing.at(L"report v2.txt");
        // The "mixed" row also gives this file a resourcetype with a collection from the other
        // namespace, which must not turn it into a directory.
        EXPECT_FALSE(file.directory);
        EXPECT_EQ(file.size, 1234u);
        EXPECT_EQ(file.created, http("Mon, 13 Jan 2025 09:01:00 GMT"));
        EXPECT_EQ(file.modified, http("Mon, 13 Jan 2025 09:02:00 GMT"));
        EXPECT_EQ(file.id, L"r-1043");
        // In the "mixed" row a foreign read-only element with "false" follows the DAV: one with
        // "true", so a reader that ignored namespaces would end with false.
        EXPECT_TRUE(file.readOnly);
    }
}

TEST(RemotePropertiesReply, NamesCompareAsTheServerWroteThemOnlyWhereTheyMayDiffer)
{
    // href and propstat in any letter case; property names and "collection" exactly.
    const std::string body =
        Head + "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:HREF>/Docs/x</d:HREF><d:PropStat><d:prop>"
               "<d:getcontentlength>5</d:getcontentlength><d:GetLastModified>Mon, 13 Jan 2025 09:02:00 GMT"
               "</d:GetLastModified><d:resourcetype><d:Collection/></d:resourcetype>"
               "</d:prop></d:PropStat></d:response></d:multistatus>";
    const Storage::Listing listing = parse(body);
    ASSERT_EQ(listing.count(L"x"), 1u);
    EXPECT_EQ(listing.at(L"x").size, 5u);
    // GetLastModified is not the property getlastmodified, so its valid date is passed over and
    // the field stays null. The d:Collection element fails to match in the same way.
    EXPECT_TRUE(listing.at(L"x").modified.isNull());
    EXPECT_FALSE(listing.at(L"x").directory);

    // "D" bound to another namespace: no DAV: response at all.
    const std::string other = Head + "<D:multistatus xmlns:D=\"urn:other\">" + response("/Docs/x", "") +
                              "</D:multistatus>";
    // The body is well-formed, so the outcome is an empty listing and not an exception. This also
    // shows that the prefix "D" has no meaning of its own to the reader.
    EXPECT_TRUE(parse(other).empty());
}

// One second-of-January date is read in two ways, depending on the resource type. For a file it
// marks a placeholder and getModified() gives a null time; for a directory it is an ordinary date
// and comes back unchanged.
TEST(RemotePropertiesReply, PlaceholderTimeMeansNoTimesForAFileOnly)
{
    const std::string placeholder = "<D:getlastmodified>Fri, 02 Jan 1970 00:00:00 GMT</D:getlastmodified>";
    const Storage::Listing listing =
        parse(multistatus(response("/Docs/part.bin", placeholder) +
                          response("/Docs/dir/", placeholder + "<D:resourcetype><D:collection/></D:resourcetype>")));
    EXPECT_TRUE(listing.at(L"part.bin").isPlaceholder());
    EXPECT_TRUE(listing.at(L"part.bin").getModified().isNull());
    EXPECT_FALSE(listing.at(L"dir").isPlaceholder());
    EXPECT_EQ(listing.at(L"dir").getModified(), KoviUtils::Time19700102);
}

TEST(RemotePropertiesReply, FailureOutcomesStayDistinct)
{
    // No document at all.
    try {
        // Nothing is fed for an empty body, so the error can only come from finish.
        parse("");
        FAIL() << "an empty body was taken";
    } catch (const Sync::EStorage::Critical& error) {
        // The text is compared because the type does not tell the cases apart: the broken bodies
        // below raise the same class with another description.
        EXPECT_EQ(error.description, L"Could not retrieve file properties - Invalid XML");
    }

    // Not well-formed, or a document type (entity declarations are refused, never loaded).
    const std::string broken[] = {
        Head + "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/</D:hr",
        "not xml at all",
        Head + "<!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
               "<D:multistatus xmlns:D=\"DAV:\">" + response("/Docs/&x;", "") + "</D:multistatus>",
    };
    // The three bodies fail for different reasons: one ends inside a closing tag, one has no
    // markup, and one is refused for its document type although it uses the entity in an href. All
    // must give the same error.
    for (const std::string& body : broken) {
        SCOPED_TRACE(body);
        try {
            parse(body);
            // FAIL returns from the whole test, so the bodies after the first one accepted are not
            // tried. The trace above names the body that was at fault.
            FAIL() << "a broken body was taken";
        } catch (const Sync::EStorage::Critical& error) {
            EXPECT_EQ(error.description, L"Unknown exception");
        }
    }

    // Well-formed without responses: nothing, and no error.
    EXPECT_TRUE(parse(multistatus("")).empty());

}

TEST(RemotePropertiesReply, UnreadableDatesReadAsAbsentAndAreLoggedOncePerReply)
{
    // In order: no date at all, a day out of range, a month out of range, an RFC 3339 time without
    // its zone, and an empty element.
    const char* const dates[] = {"yesterday", "Mon, 45 Jan 2025 09:00:00 GMT", "2025-13-13T09:00:00Z",
                                 "2025-01-13T09:00:00", ""};
    std::string responses;
    int index = 0;
    for (const char* date : dates) {
        // The running number gives each entry its own name, f0 to f4. Equal names would replace
        // one another in the listing and the size check would fail.
        const std::string name = "/Docs/f" + std::to_string(index++);
        // The same text stands in both date properties, which makes ten date elements in one
        // reply, against the single log record expected below. The valid length shows that a bad
        // date does not end the reading of its entry.
        responses += response(name, std::string("<D:creationdate>") + date + "</D:creationdate><D:getlastmodified>" +
                                        date + "</D:getlastmodified><D:getcontentlength>9</D:getcontentlength>");
    }

    StorageServer::Testing::TempFolder logs;
    KoviUtils::Logger& log = KoviUtils::DebugLogger::instance();
    // The logger is one shared instance, so it is pointed at a folder of this test alone and the
    // count cannot pick up records from elsewhere. The file is read back below as "core.log", so
    // nothing takes the place of %s in that name.
    log.setFileName((logs.path() / "core%s.log").wstring());
    Storage::Listing listing;
    EXPECT_NO_THROW(listing = parse(multistatus(responses)));
    // Done before the first ASSERT, which may return from the test early: later records must not
    // go on to this test's folder.
    log.setFileName(L"default%s.log");

    ASSERT_EQ(listing.size(), std::size(dates));
    for (const auto& [name, props] : listing) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(props.created.isNull());
        EXPECT_TRUE(props.modified.isNull());
        // The rest of the entry is read as usual.
        EXPECT_EQ(props.size, 9u);
    }
    const std::string text = logText(logs.path() / "core.log");
    // Counts the message and not the lines, so other records in the same log do no harm. The whole
    // text is printed when the count is wrong.
    EXPECT_EQ(StorageServer::Testing::countOf(text, "could not be read"), 1u) << text;
    // The record has to quote the offending value; "yesterday" is the first one in the reply.
    EXPECT_NE(text.find("yesterday"), std::string::npos) << text;
}

TEST(RemotePropertiesReply, ChildrenListingDropsTheFolderItself)
{
    // A server that ignored "1,noroot" sends the folder first; hrefs may be absolute URLs, carry
    // doubled separators or another letter case.
    const std::string body = multistatus(response("/Docs/", "<D:resourcetype><D:collection/></D:resourcetype>") +
                                         response("http://h:1/docs", "") + response("//Docs//", "") +
                                         response("/Docs/a.txt", "") + response("/Docs/Docs/", "") +
                                         response("/Docs/b", ""));
    Storage::Listing listing = parse(body, L"/Docs");
    EXPECT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing.count(L"a.txt"), 1u);
    EXPECT_EQ(listing.count(L"b"), 1u);
    // A child named like its folder is still a child.
    EXPECT_EQ(listing.count(L"Docs"), 1u);
    EXPECT_EQ(listing.at(L"Docs").size, 0u);

    // The root's own response has the empty name.
    listing = parse(multistatus(response("/", "") + response("/top", "")), L"/");
    // Here "/" is the folder left out, so no entry with an empty key remains beside "top".
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.count(L"top"), 1u);

    // Without a folder to leave out (Depth 0 or 1), every response is kept.
    const std::string withSelf = multistatus(response("/Docs/", "") + response("/Docs/a.txt", ""));
    // With an empty self the folder's own response becomes an entry under its last segment,
    // "Docs", next to a.txt. The same body with a self gives one entry fewer.
    EXPECT_EQ(parse(withSelf).size(), 2u);
    EXPECT_EQ(parse(withSelf, L"/Docs").size(), 1u);
}

TEST(RemotePropertiesReply, ChildrenListingSkipsNamesTheStorageCannotHold)
{
    // The names are judged after decoding: %3A becomes a colon and %5C a backslash, neither of
    // which Windows allows within a file name, and "dot." ends in a dot. Such entries are left out
    // one by one, without an error, and the valid name beside them is kept.
    const std::string body = multistatus(response("/Docs/a%3Ab", "") + response("/Docs/back%5Cslash", "") +
                                         response("/Docs/dot.", "") + response("/Docs/ok", ""));
    Storage::Listing listing = parse(body, L"/Docs");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.count(L"ok"), 1u);
}

} // namespace
