/*
 * Builds the HTTP value objects and escapes query values. Each object starts with one reference
 * from alloc; an init that refuses its arguments or cannot build a part releases that reference
 * and returns null, so the static makers need no clean-up and only hand a success to the pool.
 * Request inits check their own arguments and then meet in setUp, while response inits meet in
 * initWithStatus_andHeaders. Address and content accessors go through GuardedGet and GuardedSet,
 * which share the owner's lock.
 */
#include "web/http_values.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bux/hash.h"
#include "bux/toolbox.h"

// Only the address is registered with BUXPHashable, which goes with its hashCode overrides.
BUX_IMPLEMENT_CLASS(WWWCAddress, &BUXPHashable);
BUX_IMPLEMENT_CLASS(WWWCHttpHeaders);
BUX_IMPLEMENT_CLASS(WWWCHttpContent);
BUX_IMPLEMENT_CLASS(WWWCHttpRequest);
BUX_IMPLEMENT_CLASS(WWWCHttpResponse);

namespace {

// Turns the caller's own reference into one the current pool will drop. Null passes straight
// through, so a failed init can be handed in directly.
template <class T>
T* Pooled(T* object) {
    return object ? BUXFAutorelease(object) : nullptr;
}

// Reads a swappable field under the owner's lock and hands out a pooled reference.
template <class T>
T* GuardedGet(BUXBObject* owner, const BUXTRef<T>& field) {
    T* value;
    {
        // The braces keep the lock down to the read and the retain; handing the value to the pool
        // needs no lock.
        BUXTObjectLockGuard guard(owner);
        value = field.get();
        // The retain has to happen before the lock goes. Otherwise a setter on another thread
        // could swap the field and drop the last reference between the read and the retain.
        if (value) value->retain();
    }
    return BUXFAutorelease(value);
}

// Replaces a swappable field. After the swap, `incoming` holds the old value and outlives the
// inner block, so the old reference is dropped once the lock is free. That matters because
// dropping the last reference runs dealloc, which for a content may remove a file.
template <class T>
void GuardedSet(BUXBObject* owner, BUXTRef<T>& field, T* value) {
    BUXTRef<T> incoming = BUXTRef<T>::retain(value);
    {
        BUXTObjectLockGuard guard(owner);
        std::swap(field, incoming);
    }
}

// The caller owns the result, hence the adopt at each use. The length bounds the copy, so a slice
// from the middle of a URL needs no terminator of its own.
BUXCString* NewString(const char* bytes, uint64_t length) {
    BUXCString* s = BUXCString::alloc();
    return s ? s->initWithBytes_length(bytes, length) : nullptr;
}

}  // namespace

// --- WWWCAddress ---

WWWCAddress* WWWCAddress::initWithString(BUXCString* url) {
    if (!BUXBObject::init()) return nullptr;
    const char* text = url ? url->chars() : nullptr;
    // The first "://" counts, so a later one inside the path or query stays part of that text. A
    // null URL ends in the same refusal as one without the mark.
    const char* mark = text ? strstr(text, "://") : nullptr;
    if (!mark) {
        release();
        return nullptr;
    }
    const char* hostStart = mark + 3;
    const char* slash = strchr(hostStart, '/');
    // With no slash the host runs to the end of the URL, and the path becomes "/" below.
    const char* hostEnd = slash ? slash : text + url->length();
    if (hostEnd == hostStart) {
        release();
        return nullptr;
    }
    iScheme = BUXTRef<BUXCString>::adopt(NewString(text, static_cast<uint64_t>(mark - text)));
    iHost = BUXTRef<BUXCString>::adopt(NewString(hostStart, static_cast<uint64_t>(hostEnd - hostStart)));
    iPath = BUXTRef<BUXCString>::adopt(slash ? NewString(slash, static_cast<uint64_t>(text + url->length() - slash))
                                             : NewString("/", 1));
    // Text up to the host's end already reads scheme, mark, host, so the name is a single slice.
    // It is skipped when a part is missing, and the check below then fails the whole init.
    if (iScheme && iHost) iName = BUXTRef<BUXCString>::adopt(NewString(text, static_cast<uint64_t>(hostEnd - text)));
    if (!iScheme || !iHost || !iPath || !iName) {
        release();
        return nullptr;
    }
    return this;
}

// Takes the three parts as given and shares the strings with the caller. Only null is refused:
// nothing is parsed, and an empty path is not turned into "/".
WWWCAddress* WWWCAddress::initWithScheme_host_andPath(BUXCString* scheme, BUXCString* host, BUXCString* path) {
    if (!BUXBObject::init()) return nullptr;
    if (!scheme || !host || !path) {
        release();
        return nullptr;
    }
    iScheme = BUXTRef<BUXCString>::retain(scheme);
    iHost = BUXTRef<BUXCString>::retain(host);
    iPath = BUXTRef<BUXCString>::retain(path);
    BUXCString* name = BUXCString::alloc();
    // The trailing null ends the argument list of initWithConcat.
    iName = BUXTRef<BUXCString>::adopt(name ? name->initWithConcat(scheme, BUX_STR("://"), host, nullptr) : nullptr);
    if (!iName) {
        release();
        return nullptr;
    }
    return this;
}

WWWCAddress* WWWCAddress::addressWithString(BUXCString* url) {
    WWWCAddress* fresh = alloc();
    return fresh ? Pooled(fresh->initWithString(url)) : nullptr;
}

WWWCAddress* WWWCAddress::addressWithScheme_host_andPath(BUXCString* scheme, BUXCString* host, BUXCString* path) {
    WWWCAddress* fresh = alloc();
    return fresh ? Pooled(fresh->initWithScheme_host_andPath(scheme, host, path)) : nullptr;
}

// All three parts feed the same context, which carries the running state, so the first two results
// can be dropped and the last covers everything. Changing the order changes the hash.
uint32_t WWWCAddress::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    iScheme->hashCodeWithFunction_andContext(feed, context);
    iHost->hashCodeWithFunction_andContext(feed, context);
    return iPath->hashCodeWithFunction_andContext(feed, context);
}

// Zero in iHash means "not computed yet". An address whose real hash is zero is therefore worked
// out again on each call, with the same result. No setter replaces the parts, so the cached value
// is never reset.
uint32_t WWWCAddress::hashCode() {
    uint32_t hash = iHash.load(std::memory_order_acquire);
    if (hash) return hash;
    BUXTObjectLockGuard guard(this);
    // A second look under the lock: another thread may have stored the hash while this one waited.
    // Relaxed order is enough here because the lock already orders the two threads.
    hash = iHash.load(std::memory_order_relaxed);
    if (!hash) {
        uint32_t state;
        BUXFHashMaPrime32Init(&state);
        hash = hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state);
        iHash.store(hash, std::memory_order_release);
    }
    return hash;
}

// --- WWWCHttpHeaders ---

WWWCHttpHeaders* WWWCHttpHeaders::init() {
    if (!BUXBObject::init()) return nullptr;
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    // The other methods use iMap without a check, so an init that cannot make the map must fail.
    iMap = BUXTRef<BUXCObjectMap>::adopt(map ? map->initWithCapacity(16) : nullptr);
    if (!iMap) {
        release();
        return nullptr;
    }
    return this;
}

WWWCHttpHeaders* WWWCHttpHeaders::headers() {
    WWWCHttpHeaders* fresh = alloc();
    return fresh ? Pooled(fresh->init()) : nullptr;
}

// The value comes first and the label second. A null in either place is reported before the map is
// touched.
uint32_t WWWCHttpHeaders::store_forLabel(BUXCString* value, BUXCString* label) {
    if (!value || !label) return kBUXStatusMissingArgument;
    return iMap->store_forKey(value, label);
}

BUXCString* WWWCHttpHeaders::fetchForLabel(BUXCString* label) {
    return label ? static_cast<BUXCString*>(iMap->fetchForKey(label)) : nullptr;
}

// The fallback is returned untouched, even when null, both for an absent label and for a null one.
BUXCString* WWWCHttpHeaders::fetchForLabel_withDefault(BUXCString* label, BUXCString* fallback) {
    BUXCString* value = fetchForLabel(label);
    return value ? value : fallback;
}

bool WWWCHttpHeaders::contains(BUXCString* label) { return label && iMap->containsKey(label); }

uint64_t WWWCHttpHeaders::count() { return iMap->count(); }

BUXCString* WWWCHttpHeaders::fetchAtIndex(uint64_t position) {
    return static_cast<BUXCString*>(iMap->fetchAtIndex(position));
}

// Fetches value and label together. The label pointer is optional; when given it is always
// written, and is null if the position yields no value, so the caller never reads a leftover
// label.
BUXCString* WWWCHttpHeaders::fetchAtIndex_label(uint64_t position, BUXCString** label) {
    BUXBObject* key = nullptr;
    BUXBObject* value = iMap->fetchAtIndex_key(position, &key);
    if (label) *label = value ? static_cast<BUXCString*>(key) : nullptr;
    return static_cast<BUXCString*>(value);
}

// --- WWWCHttpContent ---

WWWCHttpContent* WWWCHttpContent::initWithPath_andType(BUXCString* path, BUXCString* type) {
    if (!BUXBObject::init()) return nullptr;
    if (!path || !type) {
        release();
        return nullptr;
    }
    iPath = BUXTRef<BUXCString>::retain(path);
    iType = BUXTRef<BUXCString>::retain(type);
    return this;
}

// Ownership is marked only after the plain init succeeds. A failed init therefore leaves the file
// in place, and removing it stays with the caller.
WWWCHttpContent* WWWCHttpContent::initWithTemporaryPath_andType(BUXCString* path, BUXCString* type) {
    if (!initWithPath_andType(path, type)) return nullptr;
    iOwnsFile = true;
    return this;
}

WWWCHttpContent* WWWCHttpContent::initWithData_andType(BUXCData* data, BUXCString* type) {
    if (!BUXBObject::init()) return nullptr;
    if (!data || !type) {
        release();
        return nullptr;
    }
    iData = BUXTRef<BUXCData>::retain(data);
    iType = BUXTRef<BUXCString>::retain(type);
    return this;
}

WWWCHttpContent* WWWCHttpContent::contentWithPath_andType(BUXCString* path, BUXCString* type) {
    WWWCHttpContent* fresh = alloc();
    return fresh ? Pooled(fresh->initWithPath_andType(path, type)) : nullptr;
}

WWWCHttpContent* WWWCHttpContent::contentWithData_andType(BUXCData* data, BUXCString* type) {
    WWWCHttpContent* fresh = alloc();
    return fresh ? Pooled(fresh->initWithData_andType(data, type)) : nullptr;
}

void WWWCHttpContent::dealloc() {
    // Removal waits for the last reference, so anyone still holding the content can go on reading
    // the file by its path. It comes before super::dealloc because it needs iPath.
    if (iOwnsFile && iPath) unlink(iPath->chars());
    super::dealloc();
}

// Data in memory wins over a path. For a file the size is looked up afresh on each call, so it can
// change between calls, and 0 may mean either an empty file or one that cannot be found.
uint64_t WWWCHttpContent::size() {
    if (iData) return iData->length();
    uint64_t size = 0;
    if (!iPath || !BUXFDoesFilePathExistsAndGetSize(iPath->chars(), &size)) return 0;
    return size;
}

// --- WWWCHttpRequest ---

WWWCHttpRequest* WWWCHttpRequest::setUp(uint32_t method, WWWCAddress* address, WWWCHttpHeaders* headers,
                                        WWWCHttpContent* content) {
    // The shared end of the request inits. Address and content may be null here, since each public
    // init has already refused the nulls it does not allow.
    if (!BUXBObject::init()) return nullptr;
    // The stamp marks construction; later setAddress or setContent calls leave it alone.
    iStamp = BUXFNowInS();
    iMethod = method;
    iAddress = BUXTRef<WWWCAddress>::retain(address);
    iContent = BUXTRef<WWWCHttpContent>::retain(content);
    // Given headers are shared, not copied, so later stores by the caller show up in the request.
    // Without any, the request gets an empty map of its own, and headers() is non-null after every
    // successful init.
    if (headers) {
        iHeaders = BUXTRef<WWWCHttpHeaders>::retain(headers);
    } else {
        WWWCHttpHeaders* fresh = WWWCHttpHeaders::alloc();
        iHeaders = BUXTRef<WWWCHttpHeaders>::adopt(fresh ? fresh->init() : nullptr);
        if (!iHeaders) {
            release();
            return nullptr;
        }
    }
    return this;
}

// The one init that allows a request without an address; setAddress can supply it later.
WWWCHttpRequest* WWWCHttpRequest::initWithMethod(uint32_t method) { return setUp(method, nullptr, nullptr, nullptr); }

WWWCHttpRequest* WWWCHttpRequest::initWithMethod_andAddress(uint32_t method, WWWCAddress* address) {
    if (!address) {
        // setUp has not run yet, so this path must give up the alloc reference itself.
        release();
        return nullptr;
    }
    return setUp(method, address, nullptr, nullptr);
}

WWWCHttpRequest* WWWCHttpRequest::initWithMethod_address_andContent(uint32_t method, WWWCAddress* address,
                                                                    WWWCHttpContent* content) {
    if (!address || !content) {
        release();
        return nullptr;
    }
    return setUp(method, address, nullptr, content);
}

WWWCHttpRequest* WWWCHttpRequest::initWithMethod_address_andHeaders(uint32_t method, WWWCAddress* address,
                                                                    WWWCHttpHeaders* headers) {
    if (!address || !headers) {
        release();
        return nullptr;
    }
    return setUp(method, address, headers, nullptr);
}

WWWCHttpRequest* WWWCHttpRequest::initWithMethod_address_headers_andContent(uint32_t method, WWWCAddress* address,
                                                                            WWWCHttpHeaders* headers,
                                                                            WWWCHttpContent* content) {
    if (!address || !headers || !content) {
        release();
        return nullptr;
    }
    return setUp(method, address, headers, content);
}

WWWCHttpRequest* WWWCHttpRequest::requestWithMethod(uint32_t method) {
    WWWCHttpRequest* fresh = alloc();
    return fresh ? Pooled(fresh->initWithMethod(method)) : nullptr;
}

WWWCHttpRequest* WWWCHttpRequest::requestWithMethod_andAddress(uint32_t method, WWWCAddress* address) {
    WWWCHttpRequest* fresh = alloc();
    return fresh ? Pooled(fresh->initWithMethod_andAddress(method, address)) : nullptr;
}

WWWCHttpRequest* WWWCHttpRequest::requestWithMethod_address_andHeaders(uint32_t method, WWWCAddress* address,
                                                                       WWWCHttpHeaders* headers) {
    WWWCHttpRequest* fresh = alloc();
    return fresh ? Pooled(fresh->initWithMethod_address_andHeaders(method, address, headers)) : nullptr;
}

WWWCHttpRequest* WWWCHttpRequest::requestWithMethod_address_andContent(uint32_t method, WWWCAddress* address,
                                                                       WWWCHttpContent* content) {
    WWWCHttpRequest* fresh = alloc();
    return fresh ? Pooled(fresh->initWithMethod_address_andContent(method, address, content)) : nullptr;
}

WWWCHttpRequest* WWWCHttpRequest::requestWithMethod_address_headers_andContent(uint32_t method, WWWCAddress* address,
                                                                               WWWCHttpHeaders* headers,
                                                                               WWWCHttpContent* content) {
    WWWCHttpRequest* fresh = alloc();
    return fresh ? Pooled(fresh->initWithMethod_address_headers_andContent(method, address, headers, content))
                 : nullptr;
}

WWWCAddress* WWWCHttpRequest::address() { return GuardedGet(this, iAddress); }

WWWCHttpContent* WWWCHttpRequest::content() { return GuardedGet(this, iContent); }

void WWWCHttpRequest::setAddress(WWWCAddress* address) { GuardedSet(this, iAddress, address); }

// Replacing a content that owns its file can remove that file, but not while a reader still holds
// the reference it got from content().
void WWWCHttpRequest::setContent(WWWCHttpContent* content) { GuardedSet(this, iContent, content); }

// --- WWWCHttpResponse ---

WWWCHttpResponse* WWWCHttpResponse::initWithStatus(uint32_t status) {
    // The headers are made before the object's own init runs, so a failure here only has to
    // release the bare object.
    WWWCHttpHeaders* headers = WWWCHttpHeaders::alloc();
    headers = headers ? headers->init() : nullptr;
    if (!headers) {
        release();
        return nullptr;
    }
    WWWCHttpResponse* made = initWithStatus_andHeaders(status, headers);
    // The response holds its own reference by now, so the one from alloc is given back. This is
    // done on failure too, and `made` is returned because the object may already be gone.
    headers->release();
    return made;
}

WWWCHttpResponse* WWWCHttpResponse::initWithStatus_andHeaders(uint32_t status, WWWCHttpHeaders* headers) {
    if (!BUXBObject::init()) return nullptr;
    if (!headers) {
        release();
        return nullptr;
    }
    iStamp = BUXFNowInS();
    iStatus = status;
    iHeaders = BUXTRef<WWWCHttpHeaders>::retain(headers);
    return this;
}

WWWCHttpResponse* WWWCHttpResponse::initWithStatus_headers_andContent(uint32_t status, WWWCHttpHeaders* headers,
                                                                      WWWCHttpContent* content) {
    if (!content) {
        release();
        return nullptr;
    }
    // On failure the inner init has already released the object; a second release here would be
    // one too many.
    if (!initWithStatus_andHeaders(status, headers)) return nullptr;
    iContent = BUXTRef<WWWCHttpContent>::retain(content);
    return this;
}

WWWCHttpResponse* WWWCHttpResponse::responseWithStatus(uint32_t status) {
    WWWCHttpResponse* fresh = alloc();
    return fresh ? Pooled(fresh->initWithStatus(status)) : nullptr;
}

WWWCHttpResponse* WWWCHttpResponse::responseWithStatus_andHeaders(uint32_t status, WWWCHttpHeaders* headers) {
    WWWCHttpResponse* fresh = alloc();
    return fresh ? Pooled(fresh->initWithStatus_andHeaders(status, headers)) : nullptr;
}

WWWCHttpResponse* WWWCHttpResponse::responseWithStatus_headers_andContent(uint32_t status, WWWCHttpHeaders* headers,
                                                                          WWWCHttpContent* content) {
    WWWCHttpResponse* fresh = alloc();
    return fresh ? Pooled(fresh->initWithStatus_headers_andContent(status, headers, content)) : nullptr;
}

WWWCHttpContent* WWWCHttpResponse::content() { return GuardedGet(this, iContent); }

void WWWCHttpResponse::setContent(WWWCHttpContent* content) { GuardedSet(this, iContent, content); }

// --- URL escaping ---

namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale, and bytes from 0x80 up are
// never kept.
bool KeptInURL(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The range from tab to carriage return is bytes 9 to 13: tab, line feed, vertical tab, form feed
// and carriage return.
bool IsWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Meant for a single value, not a whole URL: ":", "/", "&" and "=" are escaped as well. A "%"
// becomes "%25", so escaping twice turns "&" into "%26" and then "%2526".
BUXCString* WWWFEscapeStringForURL(BUXCString* string) {
    if (!string) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(string->chars());
    const uint64_t length = string->length();
    // The first pass only measures. Each "%XX" takes two bytes more than the byte it replaces: "a
    // b&c" has 5 bytes and one such byte, so 7, matching "a+b%26c".
    uint64_t escaped = length;
    for (uint64_t i = 0; i < length; ++i) {
        if (!KeptInURL(bytes[i]) && !IsWhiteSpace(bytes[i])) escaped += 2;
    }
    bool changed = escaped != length;
    // White space becomes one "+" and leaves the length equal, so "a b" would look unchanged by
    // length alone. This loop finds that case and stops at the first hit.
    for (uint64_t i = 0; !changed && i < length; ++i) changed = IsWhiteSpace(bytes[i]);
    if (!changed) return string;
    char* out = static_cast<char*>(malloc(static_cast<size_t>(escaped) + 1));
    if (!out) return nullptr;
    static const char kHex[] = "0123456789ABCDEF";
    char* p = out;
    // Must sort bytes by the same two tests as the measuring pass, or the output would not fit the
    // buffer. For "&", byte 0x26, the high half gives "2" and the low half "6". Multi-byte UTF-8
    // characters are escaped byte by byte.
    for (uint64_t i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (KeptInURL(c)) {
            *p++ = static_cast<char>(c);
        } else if (IsWhiteSpace(c)) {
            *p++ = '+';
        } else {
            *p++ = '%';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
    }
    *p = '\0';
    // The malloc buffer passes to the string without a copy, and `true` makes the string free it,
    // so it must not be freed here.
    return BUXCString::stringWithCharsNoCopy_freeWhenDone(out, true);
}
