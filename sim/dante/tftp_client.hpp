#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// The module's TFTP client (RFC 1350), asking for the options blksize (RFC 2348), tsize and timeout
// (RFC 2349) as RFC 2347 describes. It accepts replies only from the endpoint that answered first,
// retransmits its last packet when the server stays silent, and can play a bad network or a fussy client
// for tests: a lost OACK after which it starts again from a new port, an OACK refused with error 8 (and
// asked again from a new port), acknowledgements of older blocks.
struct TftpDownload {
    std::string host;           // dotted IPv4 address of the server
    std::uint16_t port = 69;
    std::string filename;
    unsigned block_size = 1468; // asked for; 0 asks for no options at all
    unsigned server_timeout = 1; // seconds asked for with the options; 0 leaves the option out
    std::chrono::milliseconds retry_timeout{500};
    int retries = 6;
    // Faults: every n-th acknowledgement is not sent the first time, every n-th data block is taken as lost.
    unsigned drop_ack_every = 0;
    unsigned lose_block_every = 0;
    // The first OACK never arrives: the client gives the session up after its retry time and asks again
    // from a new port.
    bool lose_first_oack = false;
    // The first OACK is answered with error 8 and the client asks again from a new port.
    bool refuse_first_oack = false;
    // Every n-th block is preceded by a repeated acknowledgement of the block before it.
    unsigned stale_ack_every = 0;
    // Pause after each received block, as on a slow link.
    std::chrono::milliseconds pace{0};
};

class TftpClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TftpResult {
    std::string data;
    std::int64_t announced_size = -1; // tsize from the server's option acknowledgement, -1 when none
    unsigned block_size = 512;        // the block size the transfer used
    unsigned attempts = 1;            // read requests from distinct ports
    std::uint64_t data_datagrams = 0; // DATA datagrams received in the last attempt, repeats included
    std::uint64_t blocks = 0;         // distinct blocks
};

// Downloads the file; `progress` is told the byte count after every block. Failures raise TftpClientError.
TftpResult tftp_download(const TftpDownload& request, const std::function<void(std::uint64_t)>& progress);
