#pragma once

#include "discovery/mdns.hpp"

#include <nlohmann/json.hpp>

// Reading configuration entries and records that may lack a member.

// The member `key` of `object`, or null when `object` is no object or has no such member.
inline const nlohmann::json& member(const nlohmann::json& object, const char* key)
{
    static const nlohmann::json missing;
    if (!object.is_object())
        return missing;
    const auto found = object.find(key);
    return found == object.end() ? missing : *found;
}

// The TXT filter of a "net-discovery" entry's "params"; every pattern must be a text.
inline MdnsTxtFilter txt_filter_of(const nlohmann::json& params)
{
    MdnsTxtFilter filter;
    for (const auto& [key, pattern] : member(params, "TXT").items())
        filter[key] = pattern.get<std::string>();
    return filter;
}
