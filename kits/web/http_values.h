// HTTP exchanges as small reference-counted values: an address split from a URL, a header map, a
// body in memory or in a file, a request and a response, and the URL escaping of query values.
//
// None of them does input or output. Requests are built by their callers and read by the HTTP
// client's loop thread; responses are built on that thread and read elsewhere. Fields fixed at
// construction are read directly; the fields that have setters (a request's address and content,
// a response's content) are swapped under the object's own lock and their getters hand out a
// retained, pool-released reference, so a reader never sees a half-replaced or freed value.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/data.h"
#include "bux/object_map.h"
#include "bux/string.h"

// One absolute URL, split once: scheme "://" host path. The host keeps any ":port"; the path keeps
// the query and is "/" when the URL has nothing after the host. The name (scheme "://" host)
// identifies a connection.
class WWWCAddress : public BUXBObject {
    BUX_CLASS(WWWCAddress, BUXBObject)

public:
    BUXCString* scheme() const { return iScheme.get(); }
    BUXCString* host() const { return iHost.get(); }
    BUXCString* path() const { return iPath.get(); }
    // The connection name (scheme "://" host), also the object's name.
    BUXCString* name() override { return iName.get(); }

    // Scheme, host and path fed in that order through the strings' own hashing.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    // The MaPrime32 hash of the three parts, computed once and cached.
    uint32_t hashCode() override;

    // Fails (nothing) without "://" or when the host part is empty.
    WWWCAddress* initWithString(BUXCString* url);
    WWWCAddress* initWithScheme_host_andPath(BUXCString* scheme, BUXCString* host, BUXCString* path);

    static WWWCAddress* addressWithString(BUXCString* url);
    static WWWCAddress* addressWithScheme_host_andPath(BUXCString* scheme, BUXCString* host, BUXCString* path);

private:
    BUXTRef<BUXCString> iScheme;
    BUXTRef<BUXCString> iHost;
    BUXTRef<BUXCString> iPath;
    BUXTRef<BUXCString> iName;
    std::atomic<uint32_t> iHash{0};
};

// Label → value, both strings; labels compare exactly (case matters). Storing under a present
// label replaces its value in place; positions run in insertion order, the order in which
// request headers go on the wire.
class WWWCHttpHeaders : public BUXBObject {
    BUX_CLASS(WWWCHttpHeaders, BUXBObject)

public:
    // The map's status: 0 stored.
    uint32_t store_forLabel(BUXCString* value, BUXCString* label);
    BUXCString* fetchForLabel(BUXCString* label);
    BUXCString* fetchForLabel_withDefault(BUXCString* label, BUXCString* fallback);
    bool contains(BUXCString* label);
    uint64_t count();
    BUXCString* fetchAtIndex(uint64_t position);
    BUXCString* fetchAtIndex_label(uint64_t position, BUXCString** label);

    WWWCHttpHeaders* init() override;
    static WWWCHttpHeaders* headers();

private:
    BUXTRef<BUXCObjectMap> iMap;
};

// A body: a file (path) or bytes in memory (data), with its MIME type as received. A content made
// over a temporary file of its own (`initWithTemporaryPath_andType`) removes the file when it goes.
class WWWCHttpContent : public BUXBObject {
    BUX_CLASS(WWWCHttpContent, BUXBObject)

public:
    BUXCString* path() const { return iPath.get(); }
    BUXCData* data() const { return iData.get(); }
    BUXCString* type() const { return iType.get(); }
    // The data's length, or the file's current size (0 when it is gone).
    uint64_t size();

    void dealloc() override;
    WWWCHttpContent* initWithPath_andType(BUXCString* path, BUXCString* type);
    // The same, and the content owns the file: it is removed with the content.
    WWWCHttpContent* initWithTemporaryPath_andType(BUXCString* path, BUXCString* type);
    WWWCHttpContent* initWithData_andType(BUXCData* data, BUXCString* type);

    static WWWCHttpContent* contentWithPath_andType(BUXCString* path, BUXCString* type);
    static WWWCHttpContent* contentWithData_andType(BUXCData* data, BUXCString* type);

private:
    BUXTRef<BUXCString> iPath;
    BUXTRef<BUXCData> iData;
    BUXTRef<BUXCString> iType;
    bool iOwnsFile = false;
};

enum : uint32_t {
    kWWWHttpMethodGet = 0,
};

class WWWCHttpRequest : public BUXBObject {
    BUX_CLASS(WWWCHttpRequest, BUXBObject)

public:
    WWWCAddress* address();
    uint32_t method() const { return iMethod; }
    WWWCHttpHeaders* headers() const { return iHeaders.get(); }
    WWWCHttpContent* content();
    double stamp() const { return iStamp; }
    void setAddress(WWWCAddress* address);
    void setContent(WWWCHttpContent* content);

    WWWCHttpRequest* initWithMethod(uint32_t method);
    WWWCHttpRequest* initWithMethod_andAddress(uint32_t method, WWWCAddress* address);
    WWWCHttpRequest* initWithMethod_address_andContent(uint32_t method, WWWCAddress* address, WWWCHttpContent* content);
    WWWCHttpRequest* initWithMethod_address_andHeaders(uint32_t method, WWWCAddress* address, WWWCHttpHeaders* headers);
    WWWCHttpRequest* initWithMethod_address_headers_andContent(uint32_t method, WWWCAddress* address,
                                                              WWWCHttpHeaders* headers, WWWCHttpContent* content);

    static WWWCHttpRequest* requestWithMethod(uint32_t method);
    static WWWCHttpRequest* requestWithMethod_andAddress(uint32_t method, WWWCAddress* address);
    static WWWCHttpRequest* requestWithMethod_address_andHeaders(uint32_t method, WWWCAddress* address,
                                                                 WWWCHttpHeaders* headers);
    static WWWCHttpRequest* requestWithMethod_address_andContent(uint32_t method, WWWCAddress* address,
                                                                 WWWCHttpContent* content);
    static WWWCHttpRequest* requestWithMethod_address_headers_andContent(uint32_t method, WWWCAddress* address,
                                                                        WWWCHttpHeaders* headers,
                                                                        WWWCHttpContent* content);

private:
    WWWCHttpRequest* setUp(uint32_t method, WWWCAddress* address, WWWCHttpHeaders* headers, WWWCHttpContent* content);

    BUXTRef<WWWCAddress> iAddress;  // guarded by the object lock
    uint32_t iMethod = 0;
    BUXTRef<WWWCHttpHeaders> iHeaders;
    BUXTRef<WWWCHttpContent> iContent;  // guarded by the object lock
    double iStamp = 0;
};

class WWWCHttpResponse : public BUXBObject {
    BUX_CLASS(WWWCHttpResponse, BUXBObject)

public:
    uint32_t status() const { return iStatus; }
    WWWCHttpHeaders* headers() const { return iHeaders.get(); }
    WWWCHttpContent* content();
    double stamp() const { return iStamp; }
    void setContent(WWWCHttpContent* content);

    WWWCHttpResponse* initWithStatus(uint32_t status);
    WWWCHttpResponse* initWithStatus_andHeaders(uint32_t status, WWWCHttpHeaders* headers);
    WWWCHttpResponse* initWithStatus_headers_andContent(uint32_t status, WWWCHttpHeaders* headers,
                                                        WWWCHttpContent* content);

    static WWWCHttpResponse* responseWithStatus(uint32_t status);
    static WWWCHttpResponse* responseWithStatus_andHeaders(uint32_t status, WWWCHttpHeaders* headers);
    static WWWCHttpResponse* responseWithStatus_headers_andContent(uint32_t status, WWWCHttpHeaders* headers,
                                                                   WWWCHttpContent* content);

private:
    uint32_t iStatus = 0;
    BUXTRef<WWWCHttpHeaders> iHeaders;
    BUXTRef<WWWCHttpContent> iContent;  // guarded by the object lock
    double iStamp = 0;
};

// A value for a URL's query: letters, digits and "-._~" stay, white space becomes "+", every
// other byte "%XX" (upper-case hex). Nothing for nothing; the very same string when nothing
// changes; otherwise a new string in the current pool (nothing when memory runs out).
BUXCString* WWWFEscapeStringForURL(BUXCString* string);
