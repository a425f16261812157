// IPv4 host helpers and HTTP dates.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include "bux/channel.h"
#include "bux/status.h"
#include "bux/string.h"
#include "bux/toolbox.h"

namespace {

const char kHTTPDateFormat[] = "%a, %d %b %Y %H:%M:%S %Z";

}  // namespace

uint32_t BUXFNetworkFindIP4Host(const char* host, const char* service, BUXTIP4Endpoint* endpoint) {
    if (!endpoint) return kBUXStatusNotFound;
    // Zeroed hints leave the address family open, so the list can hold IPv6 entries too; the loop
    // below passes over them and takes the first IPv4 one.
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    struct addrinfo* results = nullptr;
    if (getaddrinfo(host, service, &hints, &results) != 0) return kBUXStatusNotFound;
    uint32_t status = kBUXStatusNotFound;
    for (struct addrinfo* r = results; r; r = r->ai_next) {
        if (r->ai_family != AF_INET || !r->ai_addr) continue;
        struct sockaddr_in address;
        memcpy(&address, r->ai_addr, sizeof(address));
        endpoint->mHost = ntohl(address.sin_addr.s_addr);
        endpoint->mPort = ntohs(address.sin_port);
        status = kBUXStatusOK;
        break;
    }
    freeaddrinfo(results);
    return status;
}

// Returns how many IPv4 interface addresses were found, even past capacity, but stores no more
// than capacity of them. A null array only counts, so a caller can size its array first. With 3
// addresses and capacity 2, two are written and 3 is returned.
uint32_t BUXFNetworkGetAllHostIPs(uint32_t* addresses, uint32_t capacity) {
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return 0;
    uint32_t count = 0;
    for (struct ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (addresses && count < capacity) {
            struct sockaddr_in address;
            memcpy(&address, i->ifa_addr, sizeof(address));
            addresses[count] = ntohl(address.sin_addr.s_addr);
        }
        count++;
    }
    freeifaddrs(interfaces);
    return count;
}

// The text sits in inet_ntoa's static buffer, so a later call overwrites it; copy it to keep it.
const char* BUXFNetworkAddressToString(uint32_t address) {
    struct in_addr in;
    in.s_addr = htonl(address);
    return inet_ntoa(in);
}

uint32_t BUXFNetworkStringToAddress(const char* text) {
    if (!text) return 0xFFFFFFFFu;
    struct in_addr in;
    if (inet_aton(text, &in) == 0) return 0xFFFFFFFFu;
    return ntohl(in.s_addr);
}

bool BUXFNetworkTimeFromString(BUXCString* text, struct tm* out) {
    if (!text || !out) return false;
    struct tm parsed;
    memset(&parsed, 0, sizeof(parsed));
    // Parses into a local so that *out stays untouched when the text does not match.
    const char* end = strptime(text->chars(), kHTTPDateFormat, &parsed);
    if (!end) return false;
    *out = parsed;
    return true;
}

// timegm reads the fields as UTC, so the local time zone plays no part.
bool BUXFNetworkTimeInSFromString(BUXCString* text, double* seconds) {
    struct tm parsed;
    if (!seconds || !BUXFNetworkTimeFromString(text, &parsed)) return false;
    *seconds = static_cast<double>(timegm(&parsed));
    return true;
}

BUXCString* BUXFNetworkTimeIntoString(const struct tm* time) {
    if (!time) return nullptr;
    char text[128];
    size_t length = strftime(text, sizeof(text), kHTTPDateFormat, time);
    // strftime gives 0 when the text does not fit, and the array's content is then undefined.
    if (length == 0) return nullptr;
    return BUXCString::stringWithChars(text);
}
