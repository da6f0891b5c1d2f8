// The wizard's own definitions of the libftdi, libusb and libtelnet functions that the device search and the
// flashers call: each loads the real libraries at the first call of any of them and forwards to the real
// function. Linked directly, those libraries (with libudev) would be mapped and relocated before the first
// window, though nothing calls them until the user leaves the first page. The command-line tools and the
// tests link the libraries as usual.

#include "config/log.hpp"
#include "config/shared_library.hpp"

#include <ftdi.h>
#include <libtelnet.h>
#include <libusb.h>

#include <cstdlib>
#include <string>

namespace {

// Empty once both are loaded. Into the global scope, as linked libraries would be: libftdi's own calls into
// libusb then find a preloaded stand-in for libusb (the virtual bridge) before the real one, as they do in a
// program that links them.
const std::string& load_error()
{
    static const std::string error = [] {
        std::string reason;
        for (const char* soname : {"libftdi1.so.2", "libtelnet.so.2"})
            if (open_shared_library(soname, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE, reason) == nullptr) {
                VELMOR_LOG_ERROR("cannot load {}: {}", soname, reason);
                break;
            }
        return reason;
    }();
    return error;
}

// The next definition of `name` after this program's own: a preloaded one first, then the loaded library's.
// Null when the libraries cannot be loaded.
template <typename Function>
Function real(const char* name)
{
    if (!load_error().empty())
        return nullptr;
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        VELMOR_LOG_ERROR("{} is missing from the loaded USB and telnet libraries", name);
        std::abort(); // a library of another ABI than the one built against
    }
    return reinterpret_cast<Function>(symbol);
}

} // namespace

// Defines `name`, with the parameters `params`, as a call of the real function with `args`, resolved once.
#define VELMOR_FORWARD(result, name, params, args)                                                                \
    result name params                                                                                            \
    {                                                                                                             \
        static const auto forward = real<decltype(&name)>(#name);                                                \
        return forward args;                                                                                      \
    }

extern "C" {

// The two constructors are the only functions reached before a library is loaded; they report a failed load
// the way the libraries report a failure to make a context.
struct ftdi_context* ftdi_new(void)
{
    static const auto forward = real<decltype(&ftdi_new)>("ftdi_new");
    return forward != nullptr ? forward() : nullptr;
}

telnet_t* telnet_init(const telnet_telopt_t* telopts, telnet_event_handler_t eh, unsigned char flags, void* user_data)
{
    static const auto forward = real<decltype(&telnet_init)>("telnet_init");
    return forward != nullptr ? forward(telopts, eh, flags, user_data) : nullptr;
}

VELMOR_FORWARD(void, ftdi_free, (struct ftdi_context * ftdi), (ftdi))
VELMOR_FORWARD(int, ftdi_set_interface, (struct ftdi_context * ftdi, enum ftdi_interface interface), (ftdi, interface))
VELMOR_FORWARD(int, ftdi_usb_find_all,
               (struct ftdi_context * ftdi, struct ftdi_device_list** devlist, int vendor, int product),
               (ftdi, devlist, vendor, product))
VELMOR_FORWARD(void, ftdi_list_free, (struct ftdi_device_list * *devlist), (devlist))
VELMOR_FORWARD(int, ftdi_usb_open_dev, (struct ftdi_context * ftdi, struct libusb_device* dev), (ftdi, dev))
VELMOR_FORWARD(int, ftdi_usb_open_desc_index,
               (struct ftdi_context * ftdi, int vendor, int product, const char* description, const char* serial,
                unsigned int index),
               (ftdi, vendor, product, description, serial, index))
VELMOR_FORWARD(int, ftdi_usb_close, (struct ftdi_context * ftdi), (ftdi))
VELMOR_FORWARD(int, ftdi_usb_reset, (struct ftdi_context * ftdi), (ftdi))
VELMOR_FORWARD(int, ftdi_tcioflush, (struct ftdi_context * ftdi), (ftdi))
VELMOR_FORWARD(int, ftdi_set_baudrate, (struct ftdi_context * ftdi, int baudrate), (ftdi, baudrate))
VELMOR_FORWARD(int, ftdi_set_line_property,
               (struct ftdi_context * ftdi, enum ftdi_bits_type bits, enum ftdi_stopbits_type sbit,
                enum ftdi_parity_type parity),
               (ftdi, bits, sbit, parity))
VELMOR_FORWARD(int, ftdi_set_latency_timer, (struct ftdi_context * ftdi, unsigned char latency), (ftdi, latency))
VELMOR_FORWARD(int, ftdi_get_latency_timer, (struct ftdi_context * ftdi, unsigned char* latency), (ftdi, latency))
VELMOR_FORWARD(int, ftdi_set_bitmode, (struct ftdi_context * ftdi, unsigned char bitmask, unsigned char mode),
               (ftdi, bitmask, mode))
VELMOR_FORWARD(int, ftdi_disable_bitbang, (struct ftdi_context * ftdi), (ftdi))
VELMOR_FORWARD(int, ftdi_setdtr, (struct ftdi_context * ftdi, int state), (ftdi, state))
VELMOR_FORWARD(int, ftdi_setrts, (struct ftdi_context * ftdi, int state), (ftdi, state))
VELMOR_FORWARD(int, ftdi_read_data, (struct ftdi_context * ftdi, unsigned char* buf, int size), (ftdi, buf, size))
VELMOR_FORWARD(int, ftdi_write_data, (struct ftdi_context * ftdi, const unsigned char* buf, int size),
               (ftdi, buf, size))
VELMOR_FORWARD(const char*, ftdi_get_error_string, (struct ftdi_context * ftdi), (ftdi))
VELMOR_FORWARD(uint8_t LIBUSB_CALL, libusb_get_bus_number, (libusb_device * dev), (dev))
VELMOR_FORWARD(int LIBUSB_CALL, libusb_get_port_numbers,
               (libusb_device * dev, uint8_t* port_numbers, int port_numbers_len), (dev, port_numbers, port_numbers_len))
VELMOR_FORWARD(void, telnet_free, (telnet_t * telnet), (telnet))
VELMOR_FORWARD(void, telnet_recv, (telnet_t * telnet, const char* buffer, size_t size), (telnet, buffer, size))
VELMOR_FORWARD(void, telnet_send, (telnet_t * telnet, const char* buffer, size_t size), (telnet, buffer, size))

} // extern "C"
