// SPDX-License-Identifier: GPL-3.0-or-later
// The file routes over a socket pair: tables built from tests/web/files, a
// temporary "/html/" root and development folder, a canary beside them.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Descriptors.h"
#include "tests/support/Files.h"
#include "tests/web/support/SocketPair.h"
#include "web/server/EmbeddedFiles.h"
#include "web/server/RequestIntake.h"
#include "web/server/Routes.h"
#include "web/server/StaticRoutes.h"

namespace web {
// This table and testLegacyTable are built from the front and legacy folders under
// tests/web/files, so a test can compare each entry with the file it came from.
extern const EmbeddedFileTable testFrontTable;
extern const EmbeddedFileTable testLegacyTable;
}  // namespace web

namespace {

using web::StaticReply;
namespace fs = std::filesystem;

const std::string kFiles = TEST_WEB_FILES;
const std::string kHtml = "text/html; charset=UTF-8";
// The tests tell three refusals apart. This one answers a path whose name has no known content
// type, such as "/INDEX.HTML". kHtmlMissing answers a typed name the "/html/" root does not have,
// and kBinaryMissing a typed name the embedded table does not have, such as "/a.js".
const std::string kForbidden = web::kForbiddenReply;
const std::string kHtmlMissing = web::kHtmlNotFoundReply;
const std::string kBinaryMissing = web::kEmbeddedNotFoundReply;
// Written into files outside the served folders, so finding this text in a reply shows that a
// route left its folder.
const std::string kCanary = "CANARY-7f3a-never-served";

// Ends with the blank line that closes the header, so an expected reply is this text with the
// file's bytes appended directly.
std::string okHeader(const std::string& type) {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: hmax-age=3600\r\n\r\n";
}

std::string bytesAsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Everything one call sends, and what it left to its caller.
struct Reply {
    std::string bytes;
    // Sent also covers a refusal page the route wrote itself. With PageNotFound the tests expect
    // no bytes at all, since the answer is then the caller's.
    StaticReply outcome = StaticReply::Sent;
};

// Runs one call against a fresh socket pair, so no bytes of an earlier call can mix in. The
// callable returns the outcome to record; lambdas around calls whose outcome is not looked at
// return Sent themselves.
template <typename Call>
Reply capture(Call call) {
    webtest::DrainedSocketPair pair;
    auto out = std::make_unique<web::OutputBuffer>();
    // The false is the upgraded flag: the reply goes out as plain HTTP bytes with no WebSocket
    // frame around them.
    web::Reply into = web::Reply::streamed(pair.socket(), *out, false);
    Reply reply;
    reply.outcome = call(into);
    // Collected after the call has returned, so the bytes are the whole reply and not a part of
    // it.
    reply.bytes = bytesAsText(pair.finish());
    return reply;
}

// Every file under a folder (links read through), by its name relative to it.
std::vector<std::string> filesUnder(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry :
         fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink)) {
        // is_regular_file looks through a link, so a linked file is listed like any other.
        // generic_string keeps forward slashes, giving names such as "images/deep/er/logo.svg" in
        // the form the tables use.
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    // A directory walk has no fixed order. Comparing std::string values orders them by byte, upper
    // case before lower case, which is the order the tables are checked against.
    std::sort(names.begin(), names.end());
    return names;
}

using testsupport::openDescriptors;

TEST(EmbeddedFileTable, HoldsEveryFileOfItsFolderInByteOrder) {
    for (const auto& [table, folder] : {std::pair{&web::testFrontTable, kFiles + "/front"},
                                        std::pair{&web::testLegacyTable, kFiles + "/legacy"}}) {
        const std::vector<std::string> names = filesUnder(folder);
        // A wrong count has to end the test here, because the loop below indexes names by the
        // table's count.
        ASSERT_EQ(table->count, names.size()) << folder;
        uint32_t offset = 0;
        for (std::size_t i = 0; i < table->count; ++i) {
            EXPECT_EQ(table->names[i], names[i]);
            // Files lie back to back in the block with no padding: sizes of 10 and 20 bytes would
            // give the offsets 0, 10 and 30.
            EXPECT_EQ(table->offsets[i], offset) << names[i];
            offset += table->sizes[i];
        }
    }
}

TEST(EmbeddedFileTable, ServesEveryFileByteExactByName) {
    const std::vector<std::string> names = filesUnder(kFiles + "/front");
    // These two checks keep the loop meaningful: without a deeply nested file and a file reached
    // through a linked folder in the list, it would pass without having tried those cases.
    ASSERT_TRUE(std::find(names.begin(), names.end(), "images/deep/er/logo.svg") != names.end());
    ASSERT_TRUE(std::find(names.begin(), names.end(), "linked/client-core.js") != names.end());
    for (const std::string& name : names) {
        const Reply r = capture([&](web::Reply& s) {
            // A type that belongs to no extension shows that the header carries what the caller
            // passed, not something worked out from the name.
            web::serveEmbeddedFile(web::testFrontTable, s, name.c_str(), "test/type");
            return StaticReply::Sent;
        });
        EXPECT_EQ(r.bytes, okHeader("test/type") + testsupport::readFile(kFiles + "/front/" + name)) << name;
    }
    for (const std::string& name : filesUnder(kFiles + "/legacy")) {
        const Reply r = capture([&](web::Reply& s) {
            web::serveEmbeddedImage(web::testLegacyTable, s, name.c_str());
            return StaticReply::Sent;
        });
        // serveEmbeddedImage sends the file's bytes alone, so the expected text has no header
        // here, unlike the one for serveEmbeddedFile.
        EXPECT_EQ(r.bytes, testsupport::readFile(kFiles + "/legacy/" + name)) << name;
    }
}

TEST(EmbeddedFileTable, FindsExactNamesOnly) {
    const std::string longName(200, 'a');
    // The whole of a real name followed by 190 more characters, 200 in all. A lookup that cut long
    // names or compared just the first part would find index.html.
    const std::string paddedName = "index.html" + std::string(190, 'x');
    for (const std::string& name : {std::string("INDEX.HTML"), std::string("Index.html"), std::string("/index.html"),
                                    std::string("css/"), std::string("css"), std::string("upper.js"),
                                    std::string("index.html "), std::string(""), longName, paddedName}) {
        const Reply r = capture([&](web::Reply& s) {
            web::serveEmbeddedFile(web::testFrontTable, s, name.c_str(), kHtml.c_str());
            return StaticReply::Sent;
        });
        // The two calls differ on a missing name: serveEmbeddedFile writes a not-found reply
        // itself, while serveEmbeddedImage writes nothing and leaves the answer to its caller.
        EXPECT_EQ(r.bytes, kBinaryMissing) << name;
        const Reply image = capture([&](web::Reply& s) {
            web::serveEmbeddedImage(web::testLegacyTable, s, name.c_str());
            return StaticReply::Sent;
        });
        EXPECT_EQ(image.bytes, "") << name;
    }
    // The file exists under this spelling, so "upper.js" above was refused for its case and not
    // because the fixture has no such file.
    EXPECT_GE(web::testFrontTable.find("Upper.js"), 0);
}

// Every file of the program's two web folders is in its table, byte for byte,
// and beside them the files the build makes: the front end's script and
// layout, and the client core under the name each interface loads.
TEST(EmbeddedFileTable, ProgramTablesHoldEveryFileOfTheirFolders) {
    // A built file's name and the file it is (empty: its bytes not checked here).
    using Built = std::vector<std::pair<std::string, std::string>>;
    for (const auto& [table, folder, built] :
         {std::tuple{&web::frontFileTable, std::string(PROGRAM_WEB_FILES "/front"),
                     Built{{"js/dynamic-min.js", ""}, {"layout.json", ""}, {"js/encoding.js", CLIENT_CORE}}},
          std::tuple{&web::legacyFileTable, std::string(PROGRAM_WEB_FILES "/legacy"),
                     Built{{"main.js", CLIENT_CORE}}}}) {
        SCOPED_TRACE(folder);
        // Counts the built names and the files on disk together. Compared with the table's count
        // at the end, it exposes an entry that belongs to neither.
        std::size_t files = 0;
        for (const auto& [name, file] : built) {
            const long at = table->find(name.c_str());
            // find gives a negative number for a missing name, so the test must stop before at is
            // used as an index.
            ASSERT_GE(at, 0) << name;
            // A built name that also lay in the source folder would be counted twice, once here
            // and once by the walk below, and it would be unclear which of the two files the table
            // holds.
            ASSERT_FALSE(fs::exists(folder + "/" + name)) << name;
            if (!file.empty()) {
                // The bytes are taken by offset and size, not up to a terminator, so files with
                // zero bytes compare in full.
                const std::string bytes(reinterpret_cast<const char*>(table->block) + table->offsets[at],
                                        table->sizes[at]);
                EXPECT_EQ(bytes, testsupport::readFile(file)) << name;
            }
            ++files;
        }
        // Unlike filesUnder, this walk does not enter linked folders; a link to a single file
        // still counts as a regular file.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            const std::string name = entry.path().lexically_relative(folder).generic_string();
            const long at = table->find(name.c_str());
            ASSERT_GE(at, 0) << name;
            const std::string bytes(reinterpret_cast<const char*>(table->block) + table->offsets[at], table->sizes[at]);
            EXPECT_EQ(bytes, testsupport::readFile(entry.path().string())) << name;
        }
        EXPECT_GE(files, 1u);
        // Each counted name was found above, so an equal count means that the table has no further
        // entries.
        EXPECT_EQ(table->count, files);
    }
    EXPECT_GE(web::frontFileTable.find("index.html"), 0);
    EXPECT_GE(web::legacyFileTable.find("main.js"), 0);
}

TEST(ContentTypeForName, FollowsTheExtensionTable) {
    // The match is exact and case-sensitive, and an unknown extension gives an empty text, not
    // null. A dot at the very start does not count: ".js" has it at index 0 and gets no type,
    // "/.js" has it at index 1 and does. A query is not cut off, so "a.html?v=2" has no type
    // either.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=UTF-8"},
        {"a.js", "application/javascript; charset=UTF-8"},
        {"a.less", "text/css; charset=UTF-8"},
        {"a.css", "text/css"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.ico", "image/x-icon"},
        {"a.svg", "image/svg+xml"},
        {"a.json", "application/json"},
        {"a.woff", "application/font-woff"},
        {"a.ttf", "application/octet-stream"},
        {"a.eot", "application/vnd.ms-fontobject"},
        {"a.map", "application/x-navimap"},
        {"fonts/a.woff2", "application/font-woff2"},
        {".js", ""},
        {"/.js", "application/javascript; charset=UTF-8"},
        {"a.HTML", ""},
        {"a.html?v=2", ""},
        {"stream", ""},
        {"js", ""},
        {"", ""},
        {"a.gif", ""},
    };
    for (const auto& [name, type] : cases) EXPECT_STREQ(web::contentTypeForName(name), type) << name;
}

TEST(SafeRelativeName, RefusesEverythingThatCouldClimbOrConfuse) {
    // Two dots are refused only as a whole segment, so "..a" and "a/..b/c" pass. A percent sign is
    // an ordinary character: "%2f" is not decoded and so does not act as a slash.
    for (const char* good : {"a.png", "a/b/c.json", "..a", "a..", "a/..b/c", ".hidden", "./a", "a b%2f..x"}) {
        EXPECT_TRUE(web::isSafeRelativeName(good)) << good;
    }
    // Apart from ".." segments, this refuses empty segments (a leading, doubled or trailing
    // slash), the empty name, backslashes, control characters below the blank, and 0x7F.
    for (const char* bad : {"", "/a", "a//b", "a/", "..", "../a", "a/..", "a/../b", "a\\b", "a\x01", "a\nb",
                            "a\x7f", "a/\x1f"}) {
        EXPECT_FALSE(web::isSafeRelativeName(bad)) << bad;
    }
}

// The disk routes' folders: an "/html/" root and a development folder, with
// a canary beside them and links from inside pointing to it.
class DiskRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        base = temp.path();
        html = base + "/html";
        images = base + "/images";
        fs::create_directories(html + "/Velkor");
        fs::create_directories(images + "/sub");
        // The canaries really exist at the places the climbing paths lead to: "/html/../x.json"
        // would land on x.json here. Without them a route that climbed out would find nothing, and
        // the tests would still pass.
        write(base + "/canary.json", kCanary);
        write(base + "/canary.png", kCanary);
        write(base + "/x.json", kCanary);
        write(base + "/x.png", kCanary);
        write(html + "/index.html", "<html>disk index</html>");
        write(html + "/Velkor/white.html", "<html><body bgcolor=#ffffff></body></html>");
        write(html + "/data.json", "{\"a\": 1}");
        write(html + "/readme", "no extension");
        std::string big;
        // The 5000 bytes run through all 256 values, since 7 shares no factor with 256: i = 37
        // gives 259, stored as 3. The first byte is zero, so a route that handled the file as text
        // would send a shortened body.
        for (int i = 0; i < 5000; ++i) big += static_cast<char>(i * 7);
        write(html + "/big.png", big);
        write(images + "/a.png", "\x89PNG dev image");
        write(images + "/sub/b.png", "\x89PNG nested");
        // One link has an absolute target and the next a relative one, which is resolved from the
        // folder the link lies in. Both lead outside, so a check of the name alone would let them
        // through.
        fs::create_symlink(base + "/canary.json", html + "/escape.json");
        fs::create_symlink("../canary.png", images + "/escape.png");
        // Stays within the root. It is expected to be served, which shows that links are judged by
        // where they lead and not refused outright.
        fs::create_symlink("data.json", html + "/inside.json");
        // A folder whose name has a known extension passes the type check, so it tests that just
        // regular files are sent.
        fs::create_directories(html + "/sub.json");
    }

    static void write(const std::string& path, const std::string& text) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // ASSERT_NE leaves only this helper, not SetUp, so the remaining files are still written
        // after a failure.
        ASSERT_NE(f, nullptr);
        // The explicit size and the binary mode keep the zero bytes of big.png.
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // A route called with the path placed `offset` bytes into a receive buffer.
    Reply fileRoute(const std::string& path, std::size_t offset = 0, const std::string* root = nullptr) {
        std::vector<char> buffer(web::kReceiveBufferSize, 0);
        // Copies the terminator too, so offset plus the path's length plus one must fit into the
        // receive buffer.
        std::memcpy(buffer.data() + offset, path.c_str(), path.size() + 1);
        // A null root means the temporary folder. A pointer to an empty string is a different
        // case: no folder is configured and the pages come from htmlFileTable.
        const std::string& folder = root ? *root : html;
        return capture([&](web::Reply& s) {
            // The route gets both the path and the start of the buffer, because the default
            // document depends on how far from that start the path ends.
            return web::serveFileRoute(web::testFrontTable, web::htmlFileTable, folder.c_str(), s, buffer.data() + offset,
                                       buffer.data());
        });
    }
    Reply imageRoute(const std::string& path, const std::string* folder = nullptr) {
        // As in fileRoute, null selects the test's own folder, while an empty string stands for no
        // folder configured.
        const std::string& f = folder ? *folder : images;
        return capture([&](web::Reply& s) { return web::serveDevelopmentImage(f.c_str(), s, path.c_str()); });
    }
    Reply legacyRoute(const std::string& path) {
        return capture([&](web::Reply& s) { return web::serveLegacyFile(web::testLegacyTable, s, path.c_str()); });
    }

    testsupport::TempFolder temp{"tessarel-static"};
    std::string base, html, images;
};

TEST_F(DiskRoutes, FrontEndReplies) {
    const std::string index = testsupport::readFile(kFiles + "/front/index.html");
    // A path that ends in a slash gets that folder's index.html, and "/css/" has none. Another
    // name without a dot, such as "/stream", gets the start page. The rest need a known type
    // first: "/.js" loses its slash, and ".js" has none. "/../index.html" is only a name the table
    // lacks, as no disk is involved. "/html/readme" is refused although it has no dot, because
    // "/html/" paths do not fall back to the start page.
    const std::pair<std::string, std::string> cases[] = {
        {"/", okHeader(kHtml) + index},
        {"/index.html", okHeader(kHtml) + index},
        {"/stream", okHeader(kHtml) + index},
        {"/sub/", okHeader(kHtml) + testsupport::readFile(kFiles + "/front/sub/index.html")},
        {"/css/styles.css", okHeader("text/css") + testsupport::readFile(kFiles + "/front/css/styles.css")},
        {"/x.woff2", okHeader("application/font-woff2") + testsupport::readFile(kFiles + "/front/x.woff2")},
        {"/x.less", okHeader("text/css; charset=UTF-8") + testsupport::readFile(kFiles + "/front/x.less")},
        {"/x.css", okHeader("text/css") + testsupport::readFile(kFiles + "/front/x.css")},
        {"/x.ttf", okHeader("application/octet-stream") + testsupport::readFile(kFiles + "/front/x.ttf")},
        {"/css/", kBinaryMissing},
        {"/a.js", kBinaryMissing},
        {"/../index.html", kBinaryMissing},
        {"/index.html?v=2", kForbidden},
        {"/INDEX.HTML", kForbidden},
        {"/.js", kForbidden},
        {"/html/readme", kForbidden},
    };
    for (const auto& [path, expected] : cases) {
        const Reply r = fileRoute(path);
        EXPECT_EQ(r.bytes, expected) << path;
        EXPECT_EQ(r.outcome, StaticReply::Sent) << path;
    }
    // Paths without a leading slash are not the route's to answer: it writes nothing and hands
    // them back.
    for (const std::string path : {"*", "", "html/x.json"}) {
        const Reply r = fileRoute(path);
        EXPECT_EQ(r.outcome, StaticReply::PageNotFound) << path;
        EXPECT_EQ(r.bytes, "") << path;
    }
}

TEST_F(DiskRoutes, DefaultDocumentOnlyBelowTheLimit) {
    const std::string sub = okHeader(kHtml) + testsupport::readFile(kFiles + "/front/sub/index.html");
    // The default document is added while the path ends less than 8160 bytes from the buffer's
    // start. With five characters, offset 8154 ends at 8159 and gets it, while offset 8155 ends at
    // 8160 and does not.
    const std::string start = okHeader(kHtml) + testsupport::readFile(kFiles + "/front/index.html");
    // "/sub/" ends 5 bytes after its start.
    EXPECT_EQ(fileRoute("/sub/", 8159 - 5).bytes, sub);
    EXPECT_EQ(fileRoute("/sub/", 8160 - 5).bytes, start);  // "sub/" has no dot: the start page
    // The dot keeps this name from falling back to the start page, so the two sides of the limit
    // give different refusals: "a.b/index.html" has a type but is not in the table, while plain
    // "a.b/" has no type.
    EXPECT_EQ(fileRoute("/a.b/", 8159 - 5).bytes, kBinaryMissing);
    EXPECT_EQ(fileRoute("/a.b/", 8160 - 5).bytes, kForbidden);
}

TEST_F(DiskRoutes, HtmlRootServesItsFilesOnly) {
    EXPECT_EQ(fileRoute("/html/").bytes, okHeader(kHtml) + "<html>disk index</html>");
    EXPECT_EQ(fileRoute("/html/Velkor/white.html").bytes,
              okHeader(kHtml) + "<html><body bgcolor=#ffffff></body></html>");
    EXPECT_EQ(fileRoute("/html/inside.json").bytes, okHeader("application/json") + "{\"a\": 1}");
    EXPECT_EQ(fileRoute("/html/big.png").bytes, okHeader("image/png") + testsupport::readFile(html + "/big.png"));
    // Longer than any path the system accepts, with a known extension so that the type check does
    // not refuse it first.
    const std::string longName = "/html/" + std::string(PATH_MAX, 'a') + ".json";
    // Each case gets the same reply, whether the name is malformed, missing, a folder or a link
    // leading out, so a client cannot tell from it what exists. c_str() gives the braced list a
    // single element type.
    for (const std::string path :
         {"/html/../x.json", "/html//etc/x.json", "/html/a/../../x.json", "/html/..%2fx.json", "/html/../canary.json",
          "/html/escape.json", "/html/missing.json", "/html/sub.json", "/html/a\\..\\x.json", "/html/x.json\x01.json",
          longName.c_str()}) {
        const Reply r = fileRoute(path);
        EXPECT_EQ(r.bytes, kHtmlMissing) << path;
        EXPECT_EQ(r.outcome, StaticReply::Sent) << path;
    }
    // A missing root: every name is missing, never the embedded start page.
    const std::string none = base + "/no-such-root";
    EXPECT_EQ(fileRoute("/html/", 0, &none).bytes, kHtmlMissing);
}

// The program's own "/html/" pages come from inside it, whatever folder it
// runs from and wherever its sources are; the names follow the disk's rules.
TEST_F(DiskRoutes, WithoutAFolderTheHtmlPagesComeFromInsideTheProgram) {
    // Left empty, which selects the table inside the program instead of a disk folder.
    const std::string inside;
    EXPECT_EQ(fileRoute("/html/Velkor/white.html", 0, &inside).bytes,
              okHeader(kHtml) + testsupport::readFile(TEST_HTML_FILES "/Velkor/white.html"));
    // The default options are exactly the case tested here, so a server started without a folder
    // serves its built-in pages.
    EXPECT_TRUE(web::RouteOptions{}.htmlRoot.empty());
    EXPECT_EQ(web::RouteOptions{}.html, &web::htmlFileTable);
    const std::string longName = "/html/Velkor/" + std::string(200, 'a') + ".html";
    // "/html/data.json" lies in the temporary folder but not in the table, so its refusal shows
    // that there is no fallback to the disk. The climbing name would lead back to an existing
    // page, yet is refused for its form.
    for (const std::string path : {"/html/", "/html/data.json", "/html/Velkor/../Velkor/white.html",
                                   "/html//Velkor/white.html", "/html/velkor/white.html", longName.c_str()}) {
        EXPECT_EQ(fileRoute(path, 0, &inside).bytes, kHtmlMissing) << path;
    }
    // The missing extension is noticed before the table is searched, so this gets the forbidden
    // reply and not the missing one.
    EXPECT_EQ(fileRoute("/html/Velkor/white", 0, &inside).bytes, kForbidden);
}

TEST_F(DiskRoutes, DevelopmentImagesStayInTheirFolder) {
    // The type is image/png whatever the name; "/velkorimages/sub" has no extension and gets it
    // too.
    const std::string header = okHeader("image/png");
    EXPECT_EQ(imageRoute("/velkorimages/a.png").bytes, header + "\x89PNG dev image");
    EXPECT_EQ(imageRoute("/velkorimages/sub/b.png").bytes, header + "\x89PNG nested");
    // An acceptable name without a file gets the header and an empty body, whereas a refused name
    // sends nothing and returns PageNotFound.
    EXPECT_EQ(imageRoute("/velkorimages/missing.png").bytes, header);
    EXPECT_EQ(imageRoute("/velkorimages/sub").bytes, header);  // a folder is no file
    const std::string none;
    EXPECT_EQ(imageRoute("/velkorimages/a.png", &none).bytes, header);  // no folder configured
    const std::string longName = "/velkorimages/" + std::string(PATH_MAX, 'a') + ".png";
    for (const std::string path : {"/velkorimages/", "/velkorimages", "/velkorimages/../x.png", longName.c_str(),
                                   "/velkorimages/../canary.png", "/velkorimages//etc/passwd",
                                   "/velkorimages/escape.png", "/velkorimages/sub/../../x.png",
                                   "/velkorimages/a\\b.png"}) {
        const Reply r = imageRoute(path);
        EXPECT_EQ(r.outcome, StaticReply::PageNotFound) << path;
        EXPECT_EQ(r.bytes, "") << path;
    }
    // Refused before the folder is looked at.
    EXPECT_EQ(imageRoute("/velkorimages/../x.png", &none).outcome, StaticReply::PageNotFound);
}

TEST_F(DiskRoutes, LegacyFilesAndSplash) {
    const std::string gif = testsupport::readFile(kFiles + "/legacy/web__s.gif");
    const std::string icon = testsupport::readFile(kFiles + "/legacy/favicon.ico");
    const std::string script = testsupport::readFile(kFiles + "/legacy/main.js");
    // Both prefixes read the same table, as web__s.gif shows. Its image/gif does not come from
    // contentTypeForName, which knows no type for ".gif".
    const std::pair<std::string, std::string> cases[] = {
        {"/image/web__s.gif", okHeader("image/gif") + gif},
        {"/files/web__s.gif", okHeader("image/gif") + gif},
        {"/files/favicon.ico", okHeader("image/x-icon") + icon},
        {"/image/main.js", okHeader("application/javascript; charset=UTF-8") + script},
        {"/files/about.html", okHeader(kHtml) + testsupport::readFile(kFiles + "/legacy/about.html")},
    };
    for (const auto& [path, expected] : cases) {
        const Reply r = legacyRoute(path);
        EXPECT_EQ(r.bytes, expected) << path;
        EXPECT_EQ(r.outcome, StaticReply::Sent) << path;
    }
    // A name the table lacks sends nothing: the caller answers 404.
    for (const char* path : {"/image/missing.png", "/image/x", "/files/nothing.js", "/image/../legacy/main.js",
                             "/image/", "/files/"}) {
        const Reply r = legacyRoute(path);
        EXPECT_EQ(r.outcome, StaticReply::PageNotFound) << path;
        EXPECT_EQ(r.bytes, "") << path;
    }

    const Reply splash = capture([](web::Reply& s) {
        web::serveSplashPage(s);
        return StaticReply::Sent;
    });
    // Written out in full because the splash page forbids caching, while okHeader carries the file
    // replies' caching line.
    EXPECT_EQ(splash.bytes,
              "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n"
              "<html><body bgcolor=#000000><table cellpadding=0 cellspacing=0 border=0 width=100% height=100%>"
              "<tr valign=middle><td align=center><img src=\"/image/harmovane.png\" width=\"75%\"></td></tr></table>"
              "</body></html>");
}

TEST_F(DiskRoutes, CanaryNeverServedAndDescriptorsStayFlat) {
    // A mix of endings: served, missing, climbing, linked to the outside, a folder, and a name
    // without a type. Each could leave a descriptor open on a path of its own.
    const std::string paths[] = {"/html/data.json",   "/html/missing.json", "/html/../canary.json",
                                 "/html/escape.json", "/html/sub.json",     "/html/readme"};
    const std::string imagePaths[] = {"/velkorimages/a.png", "/velkorimages/missing.png",
                                      "/velkorimages/escape.png", "/velkorimages/../canary.png"};
    // A first round opens whatever the library keeps open for good.
    for (const auto& p : paths) fileRoute(p);
    const int before = openDescriptors();
    // One descriptor left open by any of these requests would add 100 by the end, far too much to
    // be hidden by chance.
    for (int round = 0; round < 100; ++round) {
        for (const auto& p : paths) EXPECT_EQ(fileRoute(p).bytes.find(kCanary), std::string::npos) << p;
        for (const auto& p : imagePaths) EXPECT_EQ(imageRoute(p).bytes.find(kCanary), std::string::npos) << p;
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
