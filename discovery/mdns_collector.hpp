#pragma once

#include "discovery/mdns.hpp"

#include <string>
#include <vector>

// Builds services from the record lines of one query: a PTR answer starts a service at the sender's
// address, additional SRV and TXT lines that follow fill in its host name and TXT keys.
class MdnsCollector {
public:
    // Echoes the line to standard output ("MDNS_LIBRARY: " prefix) and reads it.
    void operator()(const std::string& line);
    const std::vector<MdnsService>& services() const { return m_services; }

private:
    void read_line(const std::string& line);

    std::vector<MdnsService> m_services;
};

// True when every filter key is present in the service's TXT keys with a value that matches its
// pattern in full.
bool mdns_service_passes(const MdnsService& service, const MdnsTxtFilter& txt_filter);
