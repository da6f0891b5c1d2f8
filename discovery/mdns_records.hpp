#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <sys/socket.h>

// Renders received mDNS responses as record lines, the text form the collector reads back.

// "address:port" for IPv4, "[address]:port" for IPv6, the address alone when the port is 0.
std::string mdns_address_text(const sockaddr* address);

// Emits one line per record of `datagram` (several for a TXT record), answer, authority and additional
// sections in that order. A datagram with more than one question, or whose question cannot be read, is
// ignored; a record that runs past the end of the datagram, or whose data does not hold what its
// type needs, ends the reading. Returns false when the
// datagram was ignored or cut short.
bool mdns_render_datagram(std::span<const std::uint8_t> datagram, const std::string& sender,
                          const std::function<void(const std::string&)>& emit);
