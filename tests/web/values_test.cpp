// HTTP values: addresses, headers, contents, requests, responses and URL escaping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bux/hash.h"
#include "bux/toolbox.h"
#include "web/http_values.h"

namespace {

BUXCString* S(const char* text) { return BUXCString::stringWithChars(text); }

std::string Text(BUXCString* s) { return s ? std::string(s->chars(), s->length()) : std::string("<none>"); }

TEST(UrlEscape, EscapesEverythingButUnreservedBytes) {
    // Escaping works byte by byte: the two bytes C3 A9 of one character become %C3%A9. Space and
    // the five control characters from tab to carriage return each become a plus, and a percent
    // sign becomes %25. The bytes 80 and FF check that values above 7F are not treated as
    // negative.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b&c/\xC3\xA9", "a+b%26c%2F%C3%A9"},
        {"\t\n\v\f\r", "+++++"},
        {"100%", "100%25"},
        {"\x7F\x80\xFF", "%7F%80%FF"},
        {"x=y?z#", "x%3Dy%3Fz%23"},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(WWWFEscapeStringForURL(S(c.in))), c.out) << c.in;
}

// Compares pointers, not text: when there is nothing to escape, the argument itself comes back and
// no copy is made. The sample has letters, digits and the four marks - . _ ~ that stay as they
// are. Null passes through as null.
TEST(UrlEscape, UnchangedTextIsTheSameObject) {
    BUXCString* plain = S("Abc-1.2_3~");
    EXPECT_EQ(WWWFEscapeStringForURL(plain), plain);
    BUXCString* empty = S("");
    EXPECT_EQ(WWWFEscapeStringForURL(empty), empty);
    EXPECT_EQ(WWWFEscapeStringForURL(nullptr), nullptr);
}

TEST(Address, SplitsSchemeHostAndPath) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        const char* path;
        const char* name;
    } cases[] = {
        {"https://h/items?id=7", "https", "h", "/items?id=7", "https://h"},
        {"http://h", "http", "h", "/", "http://h"},
        {"http://h:8080/x", "http", "h:8080", "/x", "http://h:8080"},
        {"HTTP://Host/a/b/", "HTTP", "Host", "/a/b/", "HTTP://Host"},
    };
    for (const Case& c : cases) {
        WWWCAddress* a = WWWCAddress::addressWithString(S(c.url));
        ASSERT_NE(a, nullptr) << c.url;
        EXPECT_EQ(Text(a->scheme()), c.scheme);
        EXPECT_EQ(Text(a->host()), c.host);
        EXPECT_EQ(Text(a->path()), c.path);
        EXPECT_EQ(Text(a->name()), c.name);
    }
}

TEST(Address, RefusesUrlsWithoutSchemeOrHost) {
    for (const char* url : {"http://", "h/x", "", "http:/h/x", "http:///x"}) {
        EXPECT_EQ(WWWCAddress::addressWithString(S(url)), nullptr) << url;
    }
    EXPECT_EQ(WWWCAddress::addressWithString(nullptr), nullptr);
    // Building from parts refuses a missing host just as parsing does.
    EXPECT_EQ(WWWCAddress::addressWithScheme_host_andPath(S("http"), nullptr, S("/")), nullptr);
}

TEST(Address, FromPartsBuildsTheName) {
    WWWCAddress* a = WWWCAddress::addressWithScheme_host_andPath(S("https"), S("h"), S("/q"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Text(a->name()), "https://h");
}

// Two addresses with equal parts must hash alike, whether parsed or built from parts. The expected
// value is computed here by hand, which also fixes the order of the parts: scheme, host, path.
TEST(Address, HashIsTheThreePartsFedInTurn) {
    WWWCAddress* a = WWWCAddress::addressWithString(S("https://h/items?id=7"));
    WWWCAddress* b = WWWCAddress::addressWithScheme_host_andPath(S("https"), S("h"), S("/items?id=7"));
    WWWCAddress* c = WWWCAddress::addressWithString(S("https://h/items?id=8"));
    uint32_t state;
    // Feed carries the state from part to part and returns the hash so far, so the last return
    // value covers all three. The lengths 5, 1 and 11 leave out the terminating zeros, and "://"
    // is not fed.
    BUXFHashMaPrime32Init(&state);
    BUXFHashMaPrime32Feed(&state, "https", 5);
    BUXFHashMaPrime32Feed(&state, "h", 1);
    uint32_t expected = BUXFHashMaPrime32Feed(&state, "/items?id=7", 11);
    EXPECT_EQ(a->hashCode(), expected);
    EXPECT_EQ(a->hashCode(), expected);  // cached
    EXPECT_EQ(b->hashCode(), expected);
    // Differs from the first address in the last digit of the query alone, so the query must take
    // part in the hash.
    EXPECT_NE(c->hashCode(), expected);
}

TEST(Headers, StoreReplaceAndInsertionOrder) {
    WWWCHttpHeaders* h = WWWCHttpHeaders::headers();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->store_forLabel(S("1"), S("B")), 0u);
    EXPECT_EQ(h->store_forLabel(S("2"), S("A")), 0u);
    EXPECT_EQ(h->store_forLabel(S("3"), S("B")), 0u);  // replaces in place
    EXPECT_EQ(h->count(), 2u);
    BUXCString* label = nullptr;
    // B was stored first and keeps index 0 with its new value 3, while A stays at index 1.
    // Removing and appending would have swapped them.
    EXPECT_EQ(Text(h->fetchAtIndex_label(0, &label)), "3");
    EXPECT_EQ(Text(label), "B");
    EXPECT_EQ(Text(h->fetchAtIndex(1)), "2");
    EXPECT_TRUE(h->contains(S("A")));
    EXPECT_FALSE(h->contains(S("a")));  // labels compare exactly
    EXPECT_EQ(h->fetchForLabel(S("b")), nullptr);
    EXPECT_EQ(Text(h->fetchForLabel_withDefault(S("b"), S("dflt"))), "dflt");
    // An index equal to the count is past the end and gives null.
    EXPECT_EQ(h->fetchAtIndex(2), nullptr);
}

TEST(Content, SizeOfDataAndOfFile) {
    WWWCHttpContent* memory = WWWCHttpContent::contentWithData_andType(BUXCData::dataWithBytes_length("abc", 3), S("t"));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->size(), 3u);
    EXPECT_EQ(memory->path(), nullptr);

    // mkstemp writes the final name over the X characters, so this must be a writable array.
    char path[] = "/tmp/quor-web-content-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    close(fd);
    WWWCHttpContent* file = WWWCHttpContent::contentWithPath_andType(S(path), S("t"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), 5u);
    unlink(path);
    // The size drops from 5 to 0 once the file is gone, so it is read from the disk at each call
    // and not remembered. A missing file counts as empty.
    EXPECT_EQ(file->size(), 0u);

    EXPECT_EQ(WWWCHttpContent::contentWithPath_andType(S(path), nullptr), nullptr);
    EXPECT_EQ(WWWCHttpContent::contentWithData_andType(nullptr, S("t")), nullptr);
}

TEST(Content, OnlyATemporaryFileGoesWithItsContent) {
    char kept[] = "/tmp/quor-web-kept-XXXXXX";
    char owned[] = "/tmp/quor-web-owned-XXXXXX";
    // mkstemp creates the files, and closing the descriptors leaves them on the disk for the
    // contents to find.
    close(mkstemp(kept));
    close(mkstemp(owned));
    // Each object is owned here and released in the same statement. It has to be destroyed at
    // once, because the checks below look at the disk right after.
    WWWCHttpContent::alloc()->initWithPath_andType(S(kept), S("t"))->release();
    WWWCHttpContent::alloc()->initWithTemporaryPath_andType(S(owned), S("t"))->release();
    EXPECT_EQ(access(kept, F_OK), 0);
    EXPECT_NE(access(owned, F_OK), 0);
    // The plain content left its file alone, so the test removes it.
    unlink(kept);
}

TEST(Request, InitializersAndSetters) {
    // The stamp is checked against the clock before and after, with one second of slack on each
    // side.
    double before = BUXFNowInS();
    WWWCHttpRequest* bare = WWWCHttpRequest::requestWithMethod(kWWWHttpMethodGet);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->headers()->count(), 0u);
    EXPECT_EQ(bare->address(), nullptr);
    EXPECT_GE(bare->stamp(), before - 1);
    EXPECT_LE(bare->stamp(), BUXFNowInS() + 1);

    WWWCAddress* address = WWWCAddress::addressWithString(S("http://h/x"));
    WWWCHttpHeaders* headers = WWWCHttpHeaders::headers();
    WWWCHttpContent* content = WWWCHttpContent::contentWithData_andType(BUXCData::dataWithLength(1), S("t"));
    // A factory refuses null for a part it names. A request without an address is made with the
    // shorter factory, as bare is above.
    EXPECT_EQ(WWWCHttpRequest::requestWithMethod_andAddress(0, nullptr), nullptr);
    EXPECT_EQ(WWWCHttpRequest::requestWithMethod_address_andContent(0, address, nullptr), nullptr);
    EXPECT_EQ(WWWCHttpRequest::requestWithMethod_address_andHeaders(0, address, nullptr), nullptr);
    EXPECT_EQ(WWWCHttpRequest::requestWithMethod_address_headers_andContent(0, address, headers, nullptr), nullptr);
    WWWCHttpRequest* full = WWWCHttpRequest::requestWithMethod_address_headers_andContent(0, address, headers, content);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->headers(), headers);  // the given map, not a copy
    EXPECT_EQ(full->content(), content);

    bare->setAddress(address);
    EXPECT_EQ(bare->address(), address);
    bare->setContent(content);
    EXPECT_EQ(bare->content(), content);
    // Null is allowed here and clears the content, unlike in the factories, which refuse it.
    bare->setContent(nullptr);
    EXPECT_EQ(bare->content(), nullptr);
}

TEST(Response, InitializersAndContent) {
    WWWCHttpResponse* r = WWWCHttpResponse::responseWithStatus(304);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status(), 304u);
    // Without given headers the response still has a map, an empty one, so callers can use
    // headers() without a null check. The content is null in that case.
    EXPECT_EQ(r->headers()->count(), 0u);
    EXPECT_EQ(r->content(), nullptr);
    EXPECT_EQ(WWWCHttpResponse::responseWithStatus_andHeaders(200, nullptr), nullptr);
    WWWCHttpHeaders* headers = WWWCHttpHeaders::headers();
    EXPECT_EQ(WWWCHttpResponse::responseWithStatus_headers_andContent(200, headers, nullptr), nullptr);
    WWWCHttpContent* content = WWWCHttpContent::contentWithData_andType(BUXCData::dataWithLength(2), S("t"));
    WWWCHttpResponse* full = WWWCHttpResponse::responseWithStatus_headers_andContent(200, headers, content);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->content(), content);
    r->setContent(content);
    // The 2 is the length of the data made above, so the setter has put the content in place.
    EXPECT_EQ(r->content()->size(), 2u);
}

}  // namespace
