#pragma once

#include <cstddef>

struct ftdi_context;
struct libusb_device;

// Helpers on libftdi contexts shared by the command interface, the STM32 serial port and the SPI-flash
// programmer.

// Longest location key ("1-2.3.4"): bus, then up to 8 port numbers from the root hub outward.
constexpr std::size_t kLocationKeyMax = 63;

// Writes the location key of `device` into `key` (`key_size` bytes, at least kLocationKeyMax + 1): with
// `with_bus` "<bus>-<port>.<port>...", otherwise the ports alone. Returns 0, or -1 when the device is absent,
// has no port numbers (a root hub) or the key would be longer than kLocationKeyMax.
int usb_location_key(libusb_device* device, bool with_bus, char* key, std::size_t key_size);

// Opens on `context` the first device with that vendor and product id whose key in either form equals `key`.
// Returns 0; -1 when context or key is missing; -3 when no device matches; a negative libftdi result when
// listing or opening fails.
int open_by_location(ftdi_context* context, int vid, int pid, const char* key);

// Reads until `length` bytes are in `buffer` or `budget_ms` is spent on the monotonic clock (an empty poll
// costs at least its 10 ms sleep, and on a real bridge also the wait for the chip's latency timer). Returns the
// number of bytes read, or the negative libftdi result of a failed read.
int read_with_timeout(ftdi_context* context, unsigned char* buffer, int length, int budget_ms);
