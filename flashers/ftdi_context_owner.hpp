#pragma once

#include <ftdi.h>

#include <memory>

// The one owner of a libftdi context: closes the USB device if it is open, then frees the context. Every
// early return and exception thus releases the bridge, which a later run (or the wizard's next file) needs.
struct FtdiContextDeleter {
    void operator()(ftdi_context* context) const
    {
        if (context->usb_dev)
            ftdi_usb_close(context);
        ftdi_free(context);
    }
};

using FtdiContextPtr = std::unique_ptr<ftdi_context, FtdiContextDeleter>;
