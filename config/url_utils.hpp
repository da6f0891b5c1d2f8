#pragma once

#include <filesystem>
#include <string>

// Small URL helpers used to resolve firmware and configuration locations, and the MD5 digest with which
// downloaded firmware is verified.

// The path of an http(s) or scheme-less URL ("/" when it has none); any other text is returned unchanged.
std::string url_path(const std::string& url);
// The last path segment, without query or fragment.
std::string url_file_name(const std::string& url);
// The location without query, fragment, one trailing "/" and its last segment; empty without any "/".
std::string url_directory(const std::string& url);
bool is_absolute_url(const std::string& text);
// The URL for the log file: a password in its user information is replaced by "***".
std::string url_for_log(const std::string& url);
bool is_file_url(const std::string& text);
// Each "%XX" of `text` replaced by the byte it stands for; a "%" without two hexadecimal digits stays.
std::string percent_decoded(const std::string& text);
// The local path a file URL names: its path with the percent-escapes decoded, as libcurl reads it, so that
// "file:///fw/My%20Unit.bin" names "///fw/My Unit.bin". A path written without escapes is unchanged.
std::string file_url_path(const std::string& url);
// "file://" and the absolute, normalised path, percent-encoded where a URL needs it.
std::string file_url_from_path(const std::filesystem::path& path);

// MD5 digest of a file's bytes as 32 lowercase hexadecimal digits. Throws "Cannot open file".
std::string md5_of_file(const std::filesystem::path& path);
