#include "discovery/ftdi_utils.hpp"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

int usb_location_key(libusb_device* device, bool with_bus, char* key, std::size_t key_size)
{
    if (!device || !key)
        return -1;
    uint8_t ports[8];
    const int count = libusb_get_port_numbers(device, ports, static_cast<int>(sizeof(ports)));
    if (count <= 0)
        return -1;
    std::string text;
    if (with_bus)
        text = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(ports[i]);
    }
    if (text.size() > kLocationKeyMax || text.size() >= key_size)
        return -1;
    std::memcpy(key, text.c_str(), text.size() + 1);
    return 0;
}

int open_by_location(ftdi_context* context, int vid, int pid, const char* key)
{
    if (!context || !key || !*key)
        return -1;
    ftdi_device_list* list = nullptr;
    const int found = ftdi_usb_find_all(context, &list, vid, pid);
    if (found < 0)
        return found;
    int result = -3;
    for (ftdi_device_list* entry = list; entry; entry = entry->next) {
        char with_bus[kLocationKeyMax + 1];
        char ports_only[kLocationKeyMax + 1];
        const bool match = (usb_location_key(entry->dev, true, with_bus, sizeof(with_bus)) == 0
                            && std::strcmp(with_bus, key) == 0)
                        || (usb_location_key(entry->dev, false, ports_only, sizeof(ports_only)) == 0
                            && std::strcmp(ports_only, key) == 0);
        if (match) {
            result = ftdi_usb_open_dev(context, entry->dev);
            break;
        }
    }
    ftdi_list_free(&list);
    return result;
}

int read_with_timeout(ftdi_context* context, unsigned char* buffer, int length, int budget_ms)
{
    // The budget is time. On a real bridge a read itself lasts until the chip answers, up to its latency timer
    // (16 ms) when fewer than a packet of bytes wait, so counting only the 10 ms sleeps would stretch a 10 ms
    // budget to some 70 ms. The clock decides, and each empty poll counts at least its sleep.
    const auto start = std::chrono::steady_clock::now();
    long long slept_ms = 0;
    auto spent_ms = [&] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return std::max<long long>(elapsed.count(), slept_ms);
    };
    int count = 0;
    while (count < length && budget_ms - spent_ms() >= 0) {
        const int r = ftdi_read_data(context, buffer + count, length - count);
        if (r < 0)
            return r;
        if (r > 0) {
            count += r;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            slept_ms += 10;
        }
    }
    return count;
}
