#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// Devices found through multicast DNS service discovery (RFC 6762, RFC 6763).

struct MdnsService {
    std::string ip;                          // numeric address the answer came from
    std::string hostname;                    // SRV target that followed the answer, e.g. "name.local."
    std::map<std::string, std::string> txt;  // TXT keys and values
};

// TXT key to a regular expression (ECMAScript) that the value must match in full.
using MdnsTxtFilter = std::map<std::string, std::string>;

using MdnsLogCallback = std::function<void(const std::string& line)>;

// Installs the receiver of every text line of the mDNS module and returns the one it replaces. Without
// one, lines go to standard output prefixed "MDNS_LIBRARY: ".
MdnsLogCallback set_mdns_log_callback(MdnsLogCallback callback);

// One query for `service` on every local interface address; replies are read until `timeout_ms` pass
// without one. Returns the answering services that pass `txt_filter`, in order of arrival. Throws
// std::runtime_error "Failed to open any client sockets" when no interface address could be used.
std::vector<MdnsService> mdns_query(const std::string& service, const MdnsTxtFilter& txt_filter, int timeout_ms);

// Repeats `mdns_query` until it finds something or the budget (the larger of the two times, or the
// time itself when both are equal) is spent.
std::vector<MdnsService> mdns_query_repeated(const std::string& service, const MdnsTxtFilter& txt_filter,
                                             int timeout_ms, int max_timeout_ms);
