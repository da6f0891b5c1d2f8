// The libusb-1.0 entry points that libftdi 1.5 imports (and libusb_get_port_numbers, which location keys need),
// answered by the virtual bus. Linked into a program, or preloaded under one, these definitions take the place
// of the real libusb, so the unmodified libftdi drives the virtual FT2232H bridges.

#include "sim/ft2232h/emulator.hpp"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

using ft2232h::Bridge;
using ft2232h::Channel;
using ft2232h::Clock;
using ft2232h::Emulator;

// Belongs to the context that listed it. The shared pointer keeps the bridge object alive after it
// has left the bus, so a handle can still be released or closed then.
struct libusb_device {
    libusb_context* context;
    std::shared_ptr<Bridge> bridge;
};

struct libusb_context {
    std::vector<std::unique_ptr<libusb_device>> devices; // live until libusb_exit, like libusb's own
    // Transfers wait here until libusb_handle_events_timeout_completed() takes the whole queue;
    // nothing is transferred at submission.
    std::deque<libusb_transfer*> submitted;
};

// One opened device. The arrays are indexed by interface number, 0 or 1, and record what this
// handle holds; the bridge's claimed_by tells which handle has an interface.
struct libusb_device_handle {
    libusb_device* device;
    bool auto_detach = false;
    std::array<bool, 2> claimed{false, false};
    // Claimed by usbfs itself for a transfer on an interface the program had not claimed; libusb knows
    // nothing of it, so only closing the handle releases it.
    std::array<bool, 2> claimed_implicitly{false, false};
};

namespace {

// Stands in for a null context, which libusb lets callers pass. It is created on first use and
// kept until the process ends, since libusb_exit(nullptr) deletes nothing.
libusb_context* default_context()
{
    static libusb_context* context = new libusb_context;
    return context;
}

libusb_context* context_or_default(libusb_context* context)
{
    return context ? context : default_context();
}

// The bridge behind a handle, when it is still on the bus (lock held).
Bridge* present_bridge(libusb_device_handle* handle)
{
    if (!handle || !handle->device)
        return nullptr;
    Bridge* bridge = handle->device->bridge.get();
    return bridge->present(Clock::now()) ? bridge : nullptr;
}

// Endpoints: interface 0 (channel A) IN 0x81, OUT 0x02; interface 1 (channel B) IN 0x83, OUT 0x04.
int channel_of_endpoint(unsigned char endpoint)
{
    // The result counts channels from 1, and 0 means no such endpoint, so callers must test for it
    // before using it.
    switch (endpoint) {
    case 0x81:
    case 0x02: return 1;
    case 0x83:
    case 0x04: return 2;
    default: return 0;
    }
}

// An endpoint's interface must be claimed by the handle. As Linux usbfs does, a transfer on an interface the
// program did not claim claims it on the fly when nobody holds it, and fails when the serial driver or another
// handle has it (libusb reports the refused URB as an I/O error). Lock held.
int check_interface(libusb_device_handle* handle, Bridge& bridge, int number)
{
    const auto i = static_cast<std::size_t>(number - 1);
    if (handle->claimed[i] || handle->claimed_implicitly[i])
        return 0;
    // While the serial driver holds the interface no claim is attempted, so the refusal leaves the
    // bridge's claims as they were.
    if (bridge.kernel_driver[i] || !bridge.claim(i, handle))
        return LIBUSB_ERROR_IO;
    handle->claimed_implicitly[i] = true;
    return 0;
}

// Does a whole bulk transfer in the calling thread, for the synchronous call and the queued ones
// alike. Each round takes the lock, lets the channel move what it can at that moment, then sleeps
// without the lock until it is worth trying again. The bridge and the claim are checked afresh
// each round, since either may have changed during the sleep.
int bulk(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length, int* transferred,
         unsigned int timeout_ms)
{
    if (transferred)
        *transferred = 0;
    const int number = channel_of_endpoint(endpoint);
    if (number == 0 || length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto requested = Clock::now();
    // A timeout of 0 means no limit, as in libusb: no wait time lies beyond time_point::max().
    const auto deadline = timeout_ms ? requested + std::chrono::milliseconds(timeout_ms) : Clock::time_point::max();
    auto& emulator = Emulator::instance();
    int sent = 0; // OUT: bytes the chip has taken so far
    for (;;) {
        Clock::time_point wait_until;
        bool out_done = false;
        {
            std::lock_guard lock(emulator.mutex());
            Bridge* bridge = present_bridge(handle);
            if (!bridge)
                return LIBUSB_ERROR_NO_DEVICE;
            if (const int refused = check_interface(handle, *bridge, number))
                return refused;
            Channel& channel = bridge->channel(number);
            const auto now = Clock::now();
            if (endpoint & LIBUSB_ENDPOINT_IN) {
                // requested stays the time of the call over all rounds. An empty result means
                // there is nothing to hand over yet, and the loop then relies on wait_until for
                // the next attempt; 0 bytes is a result and ends the transfer.
                const auto result = channel.bulk_in(data, length, requested, now, wait_until);
                if (result) {
                    if (*result < 0)
                        return *result;
                    if (transferred)
                        *transferred = *result;
                    return 0;
                }
            } else {
                // Continues after the bytes already taken: if the chip took 1000 of 4096, the next
                // round offers data + 1000 with 3096 bytes.
                const int taken = channel.bulk_out(data + sent, length - sent, now, wait_until);
                if (taken < 0)
                    return taken;
                sent += taken;
                if (transferred)
                    *transferred = sent;
                if (sent < length) {
                    // The chip's buffer is full: the host controller retries the rest until the timeout.
                    if (now >= deadline)
                        return LIBUSB_ERROR_TIMEOUT;
                    // The wait is 1 ms or whatever is left until the deadline, if that is less:
                    // with 0.4 ms left it is 0.4 ms.
                    wait_until = std::min(deadline, now + std::chrono::milliseconds(1));
                } else {
                    if (wait_until <= now)
                        return 0;
                    // The TX FIFO is over full: the transfer completes once the wire has taken enough
                    // characters (waited for without the lock, so other channels and threads go on).
                    if (wait_until > deadline)
                        return LIBUSB_ERROR_TIMEOUT;
                    out_done = true;
                }
            }
        }
        if (out_done) {
            std::this_thread::sleep_until(wait_until);
            return 0;
        }
        // Only an IN transfer gets here with a time past the deadline, since the OUT retry above
        // is capped to it. The caller still waits out its full timeout before the error.
        if (wait_until > deadline) {
            std::this_thread::sleep_until(deadline);
            return LIBUSB_ERROR_TIMEOUT;
        }
        std::this_thread::sleep_until(wait_until);
        // An OUT transfer that was partly taken ends here at the deadline, without offering the
        // rest once more. For an IN transfer sent stays 0 and the loop goes on.
        if (sent > 0 && sent < length && Clock::now() >= deadline)
            return LIBUSB_ERROR_TIMEOUT;
    }
}

// Holds the configuration and all it points to in one allocation, so the inner pointers stay valid
// as long as the configuration does and one delete frees everything.
struct ConfigDescriptor {
    libusb_config_descriptor config; // first member: the address handed out is the holder's address
    libusb_interface interfaces[2];
    libusb_interface_descriptor settings[2];
    libusb_endpoint_descriptor endpoints[4];
};

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** context)
{
    Emulator::instance(); // reads the bus description on first use
    if (context)
        *context = new libusb_context;
    return 0;
}

// Frees the devices with the context, so pointers from its device lists, and handles that refer to
// them, must no longer be used.
void LIBUSB_CALL libusb_exit(libusb_context* context)
{
    if (!context)
        return;
    std::lock_guard lock(Emulator::instance().mutex());
    delete context;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list)
{
    context = context_or_default(context);
    std::lock_guard lock(Emulator::instance().mutex());
    const auto bridges = Emulator::instance().present_bridges();
    // One extra zeroed entry ends the list with the null pointer that libusb callers look for.
    // calloc() matches the free() in libusb_free_device_list().
    auto* result = static_cast<libusb_device**>(std::calloc(bridges.size() + 1, sizeof(libusb_device*)));
    if (!result)
        return LIBUSB_ERROR_NO_MEM;
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        // A bridge listed before gets the same libusb_device again, so pointers compare equal
        // between lists. Devices of bridges that have left stay in the vector.
        auto found = std::find_if(context->devices.begin(), context->devices.end(),
                                  [&](const auto& d) { return d->bridge == bridges[i]; });
        if (found == context->devices.end()) {
            context->devices.push_back(std::make_unique<libusb_device>(libusb_device{context, bridges[i]}));
            // push_back may move the vector's storage, so the iterator is taken again. The devices
            // themselves stay put, being held by unique_ptr.
            found = context->devices.end() - 1;
        }
        result[i] = found->get();
    }
    *list = result;
    return static_cast<ssize_t>(bridges.size());
}

// Frees the array only. The flag that asks for the devices to be unreferenced is ignored, because
// they belong to the context.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int)
{
    std::free(list);
}

// References are not counted: a device lives until its context is freed, so ref and unref have
// nothing to do.
libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device)
{
    return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device*) {}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device)
{
    return device->bridge->bus();
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device)
{
    return device->bridge->address();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int length)
{
    const auto& ports = device->bridge->ports();
    // The caller's array must hold the whole path: for 3 ports a length of 2 is an overflow, and
    // nothing is written.
    if (length < 0 || static_cast<std::size_t>(length) < ports.size())
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    *descriptor = {};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = device->bridge->vendor_id();
    descriptor->idProduct = device->bridge->product_id();
    descriptor->bcdDevice = 0x0700; // FT2232H
    descriptor->iManufacturer = 1;
    descriptor->iProduct = 2;
    descriptor->iSerialNumber = 3;
    descriptor->bNumConfigurations = 1;
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, uint8_t index, libusb_config_descriptor** config)
{
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    auto* holder = new ConfigDescriptor{};
    auto& c = holder->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    // Length of the whole set as a device would send it: 9 + 2 * 9 + 4 * 7 = 55 bytes.
    c.wTotalLength = LIBUSB_DT_CONFIG_SIZE + 2 * LIBUSB_DT_INTERFACE_SIZE + 4 * LIBUSB_DT_ENDPOINT_SIZE;
    c.bNumInterfaces = 2;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 50; // 100 mA
    c.interface = holder->interfaces;
    static constexpr uint8_t addresses[4] = {0x81, 0x02, 0x83, 0x04};
    for (int i = 0; i < 2; ++i) {
        auto& s = holder->settings[i];
        s.bLength = LIBUSB_DT_INTERFACE_SIZE;
        s.bDescriptorType = LIBUSB_DT_INTERFACE;
        s.bInterfaceNumber = static_cast<uint8_t>(i);
        s.bNumEndpoints = 2;
        s.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
        s.bInterfaceSubClass = 0xFF;
        s.bInterfaceProtocol = 0xFF;
        s.iInterface = 2;
        // Interface i owns endpoints 2i and 2i + 1, IN then OUT: interface 1 gets entries 2 and 3,
        // which are 0x83 and 0x04. This pairing must agree with channel_of_endpoint().
        s.endpoint = &holder->endpoints[2 * i];
        for (int e = 0; e < 2; ++e) {
            auto& ep = holder->endpoints[2 * i + e];
            ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
            ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
            ep.bEndpointAddress = addresses[2 * i + e];
            ep.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
            ep.wMaxPacketSize = 512;
        }
        holder->interfaces[i].altsetting = &s;
        holder->interfaces[i].num_altsetting = 1;
    }
    *config = &c;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config)
{
    // The configuration is the first member of a standard-layout struct, so its address is also
    // the holder's. Only pointers from libusb_get_config_descriptor() may come here.
    delete reinterpret_cast<ConfigDescriptor*>(config);
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle)
{
    std::lock_guard lock(Emulator::instance().mutex());
    const auto now = Clock::now();
    if (!device->bridge->present(now))
        return LIBUSB_ERROR_NO_DEVICE;
    device->bridge->note_opened(now);
    *handle = new libusb_device_handle{device};
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle)
{
    if (!handle)
        return;
    {
        // Closing the usbfs file releases what the handle still claims. The serial driver does not come back:
        // libusb attaches it again only in libusb_release_interface (auto-detach), which libftdi's
        // ftdi_usb_close calls and ftdi_deinit does not.
        std::lock_guard lock(Emulator::instance().mutex());
        // The bridge is used without asking whether it is present, so claims are given up after an
        // unplug too. Both interfaces are released whatever the handle's flags say, which covers
        // implicit claims.
        Bridge& bridge = *handle->device->bridge;
        for (std::size_t i = 0; i < 2; ++i)
            bridge.release(i, handle);
    }
    delete handle;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* config)
{
    std::lock_guard lock(Emulator::instance().mutex());
    if (!present_bridge(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int config)
{
    std::lock_guard lock(Emulator::instance().mutex());
    if (!present_bridge(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    // The device has only configuration 1; -1 is libusb's way to ask for the unconfigured state
    // and is accepted without effect.
    return config == 1 || config == -1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int number)
{
    std::lock_guard lock(Emulator::instance().mutex());
    Bridge* bridge = present_bridge(handle);
    if (!bridge)
        return LIBUSB_ERROR_NO_DEVICE;
    if (number < 0 || number > 1)
        return LIBUSB_ERROR_NOT_FOUND;
    const auto i = static_cast<std::size_t>(number);
    // Already held by this handle, perhaps implicitly through a transfer. Marking it claimed makes
    // libusb_release_interface() accept it later.
    if (bridge->claimed_by[i] == handle) {
        handle->claimed[i] = true;
        return 0;
    }
    if (bridge->kernel_driver[i] && !handle->auto_detach)
        return LIBUSB_ERROR_BUSY; // ftdi_sio still owns the interface
    if (!bridge->claim(i, handle))
        return LIBUSB_ERROR_BUSY; // another handle, in this program or another, has the channel
    // Cleared only after the claim succeeded, so a refused claim leaves the serial driver where it
    // was.
    bridge->kernel_driver[i] = false; // detached first with auto-detach
    handle->claimed[i] = true;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int number)
{
    std::lock_guard lock(Emulator::instance().mutex());
    if (number < 0 || number > 1 || !handle->claimed[static_cast<std::size_t>(number)])
        return LIBUSB_ERROR_NOT_FOUND;
    const auto i = static_cast<std::size_t>(number);
    handle->claimed[i] = false;
    handle->claimed_implicitly[i] = false;
    Bridge& bridge = *handle->device->bridge;
    // The claim is dropped before presence is tested, so it goes even when the bridge has left and
    // the call reports LIBUSB_ERROR_NO_DEVICE.
    bridge.release(i, handle);
    if (!present_bridge(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (handle->auto_detach)
        bridge.kernel_driver[i] = true; // libusb attaches the serial driver again
    return 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int number)
{
    std::lock_guard lock(Emulator::instance().mutex());
    Bridge* bridge = present_bridge(handle);
    if (!bridge)
        return LIBUSB_ERROR_NO_DEVICE;
    if (number < 0 || number > 1 || !bridge->kernel_driver[static_cast<std::size_t>(number)])
        return LIBUSB_ERROR_NOT_FOUND;
    bridge->kernel_driver[static_cast<std::size_t>(number)] = false;
    return 0;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable)
{
    std::lock_guard lock(Emulator::instance().mutex());
    handle->auto_detach = enable != 0;
    return 0;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                   unsigned char* data, int length)
{
    std::lock_guard lock(Emulator::instance().mutex());
    Bridge* bridge = present_bridge(handle);
    if (!bridge)
        return LIBUSB_ERROR_NO_DEVICE;
    const auto text = bridge->string_descriptor(index);
    if (!text)
        return LIBUSB_ERROR_PIPE;
    if (length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Room for the terminating zero is taken from length: 8 characters into a buffer of 5 copies
    // 4, and 4 is returned, the zero not counted.
    const int n = std::min(static_cast<int>(text->size()), length - 1);
    std::memcpy(data, text->data(), static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int)
{
    std::lock_guard lock(Emulator::instance().mutex());
    Bridge* bridge = present_bridge(handle);
    if (!bridge)
        return LIBUSB_ERROR_NO_DEVICE;
    // The low byte of index picks the channel: 0 and 1 mean channel 1, 2 means channel 2, anything
    // else is answered like a stall. The full index is passed on, so 0x0102 reaches channel 2 with
    // its high byte intact.
    const int channel = (index & 0xFF) == 2 ? 2 : (index & 0xFF) <= 1 ? 1 : 0;
    if (channel == 0)
        return LIBUSB_ERROR_PIPE;
    return bridge->channel(channel).control(request_type, request, value, index, data, length);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int timeout)
{
    return bulk(handle, endpoint, data, length, transferred, timeout);
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    // The packet descriptors follow the struct in the same block. Zeroed memory leaves flags,
    // buffer and callback empty, which the functions below test.
    const std::size_t size =
        sizeof(libusb_transfer) + static_cast<std::size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer)
{
    if (!transfer)
        return;
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER)
        std::free(transfer->buffer);
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer)
{
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    std::lock_guard lock(Emulator::instance().mutex());
    if (!present_bridge(transfer->dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    // Queued on the device's own context, so only event handling for that context completes it.
    // The caller must keep the transfer and its buffer alive until then.
    transfer->dev_handle->device->context->submitted.push_back(transfer);
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer)
{
    std::lock_guard lock(Emulator::instance().mutex());
    auto& queue = transfer->dev_handle->device->context->submitted;
    // A transfer that event handling has already taken out of the queue is not found here and can
    // no longer be cancelled.
    const auto found = std::find(queue.begin(), queue.end(), transfer);
    if (found == queue.end())
        return LIBUSB_ERROR_NOT_FOUND;
    // Still queued: it completes as cancelled at the next event handling.
    transfer->flags = static_cast<uint8_t>(transfer->flags | 0x80);
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* context, struct timeval* tv, int* completed)
{
    context = context_or_default(context);
    std::deque<libusb_transfer*> due;
    {
        std::lock_guard lock(Emulator::instance().mutex());
        // Taking the queue in one step lets the transfers run without the lock, which bulk() takes
        // itself. What a callback submits goes into the emptied queue and waits for the next call.
        due.swap(context->submitted);
    }
    if (due.empty()) {
        // Nothing in flight: wait as libusb would, but briefly, since nothing can complete meanwhile.
        const long long us = tv ? std::min<long long>(tv->tv_sec * 1000000LL + tv->tv_usec, 1000) : 1000;
        // A tv of 0.5 s is cut to 1000 us, one of 200 us is kept, and zero does not wait.
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return 0;
    }
    for (libusb_transfer* t : due) {
        // 0x80 is the mark set by libusb_cancel_transfer(), a bit that libusb's own transfer flags
        // leave free. It is removed before the callback so that a resubmitted transfer does not
        // start out cancelled.
        if (t->flags & 0x80) {
            t->flags = static_cast<uint8_t>(t->flags & ~0x80);
            t->status = LIBUSB_TRANSFER_CANCELLED;
            t->actual_length = 0;
        } else {
            int done = 0;
            // Transfers run one after another in order of submission. done is filled in on errors
            // too, so a timed-out transfer still reports its partial length.
            const int r = bulk(t->dev_handle, t->endpoint, t->buffer, t->length, &done, t->timeout);
            t->actual_length = done;
            t->status = r == 0                          ? LIBUSB_TRANSFER_COMPLETED
                      : r == LIBUSB_ERROR_NO_DEVICE     ? LIBUSB_TRANSFER_NO_DEVICE
                      : r == LIBUSB_ERROR_TIMEOUT       ? LIBUSB_TRANSFER_TIMED_OUT
                                                        : LIBUSB_TRANSFER_ERROR;
        }
        // Read before the callback, which may free a transfer that lacks this flag; t must not be
        // touched afterwards to find out.
        const bool free_after = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (t->callback)
            t->callback(t);
        if (free_after)
            libusb_free_transfer(t);
    }
    (void)completed;
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* context, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

} // extern "C"
