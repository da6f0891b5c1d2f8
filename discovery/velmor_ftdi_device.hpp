#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct ftdi_context;

// One channel of a Velmor device's FTDI bridge, opened by location key, speaking the device's command
// interface (115200 8N1): a prompt of three capital letters and ">" ends every answer, and "id" answers with
// the device's identification as JSON.
class VelmorFtdiDevice {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class NotFoundError : public Error {
    public:
        using Error::Error;
    };
    class CommunicationError : public Error {
    public:
        using Error::Error;
    };
    class TimeoutError : public Error {
    public:
        using Error::Error;
    };

    // Location keys (with bus) of the bridges with that vendor and product id, in enumeration order; the key
    // names the USB device, so interfaces 1 and 2 give the same keys. Empty when listing fails.
    static std::vector<std::string> find_locations(int vid, int pid, int interface);
    // The keys of two listings (channel A's, channel B's) that name the same bridge, in channel A's order. A
    // bridge plugged in or out between the listings is in one of them only and is left out, so that no
    // bridge's channel A is paired with another bridge's channel B.
    static std::vector<std::string> locations_on_both_channels(const std::vector<std::string>& channel_a,
                                                               const std::vector<std::string>& channel_b);

    // Opens channel `interface` (1 = A, 2 = B) of the bridge at `key` and sets it to 115200 8N1.
    VelmorFtdiDevice(int vid, int pid, int interface, const std::string& key);
    ~VelmorFtdiDevice();
    VelmorFtdiDevice(const VelmorFtdiDevice&) = delete;
    VelmorFtdiDevice& operator=(const VelmorFtdiDevice&) = delete;

    int write(const unsigned char* data, int length);
    // Reads into `buffer` until the text ends with the prompt, the buffer is full, or m_timeout_ms has passed
    // (TimeoutError). Returns the number of bytes received; only those bytes are the reply.
    int read_response(unsigned char* buffer, int size);
    // Wakes the command interface and asks "id"; returns the parsed reply (its member "id" is the record).
    nlohmann::json identify();
    static nlohmann::json empty_identification();
    // The reply to "id" as read_response left it (`received` bytes) parsed as JSON; throws
    // nlohmann::json::parse_error when it is not a JSON text followed by the prompt.
    static nlohmann::json parse_identification(const unsigned char* buffer, int received);

    // Budget of one read_response in milliseconds; the device search sets it from its configuration.
    std::int32_t m_timeout_ms = 3000;

private:
    ftdi_context* m_ftdi = nullptr;
    std::string m_prompt = "[A-Z]{3}>$";
};
