/*
 * Drives the chip's ROM bootloader through a Port, one acknowledged step after another. init() has
 * to come first: it synchronises, fills the command table and finds the device entry, and the
 * other operations take their command bytes from that table. Requests go out through
 * send_command() and send_address(), and get_ack() turns the answer into an EngineResult. Each
 * acknowledgement has to be consumed before the next request, or it would be taken for the answer
 * to that one.
 */
#include "flashers/stm32/bootloader.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace stm32 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kAck = 0x79, kNack = 0x1F, kBusy = 0x76, kSync = 0x7F;
constexpr unsigned kMassEraseTimeoutS = 35;
constexpr unsigned kWriteTimeoutS = 1;
constexpr unsigned kResyncTimeoutS = 35;

// Uses the steady clock, so a change of the system time cannot stretch or cut a wait.
bool elapsed(Clock::time_point since, unsigned seconds)
{
    return Clock::now() - since >= std::chrono::seconds(seconds);
}

// The port's read says nothing of its own (a timed-out read is also how an acknowledgement is waited for), so
// a reply that never comes is named here: this text may be all the user gets to see.
int reply_lost(std::uint8_t command)
{
    std::fprintf(stderr, "Failed to read reply from device on command 0x%02x\n", command);
    return kEngineError;
}

} // namespace

// Each word is folded in whole and then shifted out through the polynomial. From crc 0, the bytes
// 01 00 00 00 give the word 1: 31 shifts bring its bit to the top and the 32nd leaves 0x04C11DB7.
// One to three bytes left over at the end are ignored.
std::uint32_t stm32_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        const std::uint32_t word = std::uint32_t{data[i]} | std::uint32_t{data[i + 1]} << 8
                                 | std::uint32_t{data[i + 2]} << 16 | std::uint32_t{data[i + 3]} << 24;
        crc ^= word;
        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

void Bootloader::stretch_note(const char* operation) const
{
    std::fprintf(stderr, "Attention !\n");
    std::fprintf(stderr, "\tThe %s operation was possibly executed, however a driver\n", operation);
    std::fprintf(stderr, "\ttimeout might have occured while waiting for acknowledgment\n");
    std::fprintf(stderr, "\tof finished operation.\n");
    std::fprintf(stderr, "\tThis can be caused by your I2C controller not accepting\n");
    std::fprintf(stderr, "\t\"clock stretching\" as required by the bootloader,\n");
    std::fprintf(stderr, "\tor timing out too early.\n");
    std::fprintf(stderr, "\tPlease see the I2C notes in this tool's documentation.\n");
}

// Waits for the one byte that ends a protocol step. With `timeout_s` 0 a read that times out fails
// at once, while BUSY answers are still tolerated. The limit runs from entry and is not restarted
// by BUSY; it is tested between reads, so the wait can exceed it by one port read. A NACK is
// returned without a message, leaving the wording to the caller.
int Bootloader::get_ack(unsigned timeout_s)
{
    const auto start = Clock::now();
    for (;;) {
        std::uint8_t byte = 0;
        const int r = read_byte(byte);
        // Only ports that ask for it get their timed-out reads repeated; on the others one timeout
        // is final, whatever limit the caller gave.
        if (r == kPortTimedOut && (m_port.flags() & kPortRetryAck) && timeout_s > 0 && !elapsed(start, timeout_s))
            continue;
        if (r != kPortOk) {
            std::fprintf(stderr, "Failed to read ACK byte\n");
            return kEngineError;
        }
        if (byte == kAck)
            return kEngineOk;
        if (byte == kNack)
            return kEngineNack;
        if (byte == kBusy) {
            // Still working: keep waiting, but no longer than the caller's limit (without one, the longest
            // operation's), so a device that answers nothing but BUSY cannot hold the tool forever.
            const unsigned limit_s = timeout_s > 0 ? timeout_s : kMassEraseTimeoutS;
            if (!elapsed(start, limit_s))
                continue;
            std::fprintf(stderr, "Device still busy after %u s\n", limit_s);
            std::fprintf(stderr, "Failed to read ACK byte\n");
            return kEngineError;
        }
        std::fprintf(stderr, "Got byte 0x%02x instead of ACK\n", byte);
        return kEngineError;
    }
}

// The complement is the check byte: 0x31 goes out as 31 CE. read_memory() sends its length byte
// through here as well, because it has the same form, so the messages may then name a length
// instead of a command.
int Bootloader::send_command(std::uint8_t command, unsigned timeout_s)
{
    const std::uint8_t pair[2] = {command, static_cast<std::uint8_t>(command ^ 0xFF)};
    if (m_port.write(pair, 2) != kPortOk) {
        std::fprintf(stderr, "Failed to send command\n");
        return kEngineError;
    }
    const int r = get_ack(timeout_s);
    if (r == kEngineNack)
        std::fprintf(stderr, "Got NACK from device on command 0x%02x\n", command);
    else if (r != kEngineOk)
        std::fprintf(stderr, "Unexpected reply from device on command 0x%02x\n", command);
    return r;
}

// Most significant byte first, then the XOR of the four: 0x08001000 goes out as 08 00 10 00 18.
// checksum() uses the same frame for its length. A refused address comes back as kEngineNack with
// nothing printed.
int Bootloader::send_address(std::uint32_t address)
{
    const std::uint8_t bytes[5] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                   static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                   static_cast<std::uint8_t>((address >> 24) ^ (address >> 16) ^ (address >> 8) ^ address)};
    if (m_port.write(bytes, sizeof(bytes)) != kPortOk) {
        std::fprintf(stderr, "Failed to send command\n");
        return kEngineError;
    }
    return get_ack(0);
}

// Brings both sides back to a command boundary after a reply of unexpected length. FF 00 is a
// well-formed pair for a command that does not exist, so a NACK shows that the bootloader is
// listening for commands again. Any other byte is dropped as a leftover and the pair is sent once
// more.
int Bootloader::resync()
{
    const auto start = Clock::now();
    const std::uint8_t pair[2] = {0xFF, 0x00};
    while (!elapsed(start, kResyncTimeoutS)) {
        if (m_port.write(pair, 2) != kPortOk) {
            // Keeps a port that fails immediately from spinning through the whole time limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        std::uint8_t byte = 0;
        if (read_byte(byte) == kPortOk && byte == kNack)
            return kEngineOk;
    }
    return kEngineError;
}

// Get and Get ID: N, then N + 1 bytes. `data` holds at least 257 bytes.
int Bootloader::variable_reply(std::uint8_t command, std::uint8_t* data, unsigned expected)
{
    if (const int r = send_command(command); r != kEngineOk)
        return r;
    // Here the count can be read alone and the rest fetched by it. With the largest count, 255,
    // that is 1 + 256 bytes, hence the 257 asked of `data`.
    if (m_port.flags() & kPortByteOriented) {
        if (m_port.read(data, 1) != kPortOk || m_port.read(data + 1, data[0] + 1u) != kPortOk)
            return reply_lost(command);
        return kEngineOk;
    }
    // Other ports need the length in advance: the count byte plus N + 1 more, so 3 bytes for a Get
    // ID with N = 1. A failed read is treated as a wrong guess of the length and the command is
    // repeated.
    if (m_port.read(data, expected + 2) == kPortOk)
        return kEngineOk;
    // Synchronises again, repeats the command and reads the count byte of its reply.
    const auto ask_again = [&]() -> int {
        if (resync() != kEngineOk)
            return reply_lost(command);
        if (const int r = send_command(command); r != kEngineOk)
            return r;
        return m_port.read(data, 1) == kPortOk ? kEngineOk : reply_lost(command);
    };
    if (const int r = ask_again(); r != kEngineOk)
        return r;
    // A surprising count costs one more round; the final read then relies on the count just
    // received, not on `expected`.
    if (data[0] != expected) {
        std::fprintf(stderr, "Re sync (len = %d)\n", data[0]);
        if (const int r = ask_again(); r != kEngineOk)
            return r;
    }
    return m_port.read(data + 1, data[0] + 1u) == kPortOk ? kEngineOk : reply_lost(command);
}

// A NACK counts as success: a bootloader that is already synchronised takes 0x7F for a command and
// refuses it, which still proves that it listens. Only a timeout earns a second attempt; a wrong
// byte or a port error fails straight away.
bool Bootloader::synchronise()
{
    const std::uint8_t sync = kSync;
    if (m_port.write(&sync, 1) != kPortOk) {
        std::fprintf(stderr, "Failed to send init to device\n");
        return false;
    }
    std::uint8_t byte = 0;
    int r = read_byte(byte);
    if (r == kPortOk && byte == kAck)
        return true;
    if (r == kPortOk && byte == kNack) {
        std::fprintf(stderr, "Warning: the interface was not closed properly.\n");
        return true;
    }
    if (r != kPortTimedOut) {
        std::fprintf(stderr, "Failed to init device.\n");
        return false;
    }
    // No answer: the bootloader may have missed the first byte while it was still starting.
    if (m_port.write(&sync, 1) != kPortOk) {
        std::fprintf(stderr, "Failed to resend init to device\n");
        return false;
    }
    r = read_byte(byte);
    if (r == kPortTimedOut) {
        std::fprintf(stderr, "Failed to init device, timeout.\n");
        return false;
    }
    // ACK: this 0x7F was the bootloader's first; NACK: the first one was taken and the answer lost.
    if (r != kPortOk || (byte != kNack && byte != kAck)) {
        std::fprintf(stderr, "Failed to init device after retry.\n");
        return false;
    }
    return true;
}

// The order matters: the version from Get Version selects the expected length of the Get reply,
// Get supplies the Get ID command, and the id selects the device entry. The object keeps a
// reference to `port`, which must outlive it. A chip without a device entry is refused because
// erase() and reset() use `dev` unchecked.
std::unique_ptr<Bootloader> Bootloader::init(Port& port, bool send_init)
{
    std::unique_ptr<Bootloader> bl(new Bootloader(port));
    if ((port.flags() & kPortSendsInit) && send_init && !bl->synchronise())
        return nullptr;

    // Get Version: version (and the two option bytes on ports that carry them).
    std::uint8_t buffer[260] = {};
    // Sent as a literal, since the command table is still empty until Get has been answered.
    if (bl->send_command(0x01) != kEngineOk)
        return nullptr;
    const unsigned gvr_length = (port.flags() & kPortGvrOptions) ? 3 : 1;
    if (port.read(buffer, gvr_length) != kPortOk) {
        reply_lost(0x01);
        return nullptr;
    }
    if (gvr_length == 3 && buffer[0] == kAck && buffer[1] == 0x31) {
        // A bootloader that repeats the acknowledgement in front of its version.
        buffer[0] = buffer[1];
        // With 79 31 00 received, the buffer becomes 31 00, and one further read supplies the
        // third byte.
        buffer[1] = buffer[2];
        if (port.read(buffer + 2, 1) != kPortOk) {
            reply_lost(0x01);
            return nullptr;
        }
    }
    bl->bl_version = buffer[0];
    if (gvr_length == 3) {
        bl->option1 = buffer[1];
        bl->option2 = buffer[2];
    }
    if (bl->get_ack(0) != kEngineOk)
        return nullptr;

    // Get: the bootloader's version and the commands it offers.
    const int table_length = port.get_reply_length(bl->bl_version);
    // 17 is a first try where the port knows no length for this version; variable_reply() starts
    // over if the read fails.
    const unsigned expected = table_length > 0 ? static_cast<unsigned>(table_length) : 17;
    if (bl->variable_reply(0x00, buffer, expected) != kEngineOk)
        return nullptr;
    const unsigned n = buffer[0];
    bl->version = buffer[1];
    std::vector<std::uint8_t> unknown;
    // Keeps the highest code of each operation, in whatever order they arrive: 0x31 and 0x32 leave
    // 0x32. The empty mark 0xFF needs its own test, because no byte is greater.
    auto file = [](std::uint8_t& slot, std::uint8_t value) {
        if (slot == 0xFF || value > slot)
            slot = value;
    };
    // N leaves out the version byte, so the N commands sit at 2 to N + 1. The highest possible
    // index, 256, still fits the 260-byte buffer.
    for (unsigned i = 2; i <= n + 1; ++i) {
        const std::uint8_t c = buffer[i];
        CommandTable& t = bl->cmd;
        switch (c) {
        case 0x00: file(t.get, c); break;
        case 0x01: file(t.gvr, c); break;
        case 0x02: file(t.gid, c); break;
        case 0x11: file(t.rm, c); break;
        case 0x21: file(t.go, c); break;
        case 0x31: case 0x32: file(t.wm, c); break;
        case 0x43: case 0x44: case 0x45: file(t.er, c); break;
        case 0x63: case 0x64: file(t.wp, c); break;
        case 0x73: case 0x74: file(t.uw, c); break;
        case 0x82: case 0x83: file(t.rp, c); break;
        case 0x92: case 0x93: file(t.ur, c); break;
        case 0xA1: file(t.crc, c); break;
        default: unknown.push_back(c); break;
        }
    }
    if (!unknown.empty()) {
        std::fprintf(stderr, "GET returns unknown commands (0x%2x", unknown[0]);
        for (std::size_t i = 1; i < unknown.size(); ++i)
            std::fprintf(stderr, ", 0x%2x", unknown[i]);
        std::fprintf(stderr, ")\n");
    }
    if (bl->get_ack(0) != kEngineOk)
        return nullptr;
    // Only these three are mandatory. Another missing command stays 0xFF and is refused when its
    // operation is called.
    if (bl->cmd.get == 0xFF || bl->cmd.gvr == 0xFF || bl->cmd.gid == 0xFF) {
        std::fprintf(stderr, "Error: bootloader did not returned correct information from GET command\n");
        return nullptr;
    }

    // Get ID: the product id, most significant byte first.
    if (bl->variable_reply(bl->cmd.gid, buffer, 1) != kEngineOk)
        return nullptr;
    // N is one less than the number of id bytes: 01 04 10 means two bytes and the id 0x0410.
    const unsigned id_length = buffer[0] + 1u;
    if (id_length < 2) {
        std::fprintf(stderr, "Only %d bytes sent in the PID, unknown/unsupported device\n", id_length);
        return nullptr;
    }
    bl->pid = static_cast<std::uint16_t>(buffer[1] << 8 | buffer[2]);
    if (id_length > 2) {
        std::fprintf(stderr, "This bootloader returns %d extra bytes in PID:", id_length - 2);
        for (unsigned i = 3; i <= id_length; ++i)
            std::fprintf(stderr, " %02x", buffer[i]);
        std::fprintf(stderr, "\n");
    }
    if (bl->get_ack(0) != kEngineOk)
        return nullptr;

    bl->dev = find_device(bl->pid);
    if (!bl->dev) {
        std::fprintf(stderr, "Unknown/unsupported device (Device ID: 0x%03x)\n", bl->pid);
        return nullptr;
    }
    return bl;
}

int Bootloader::read_memory(std::uint32_t address, std::uint8_t* data, unsigned length)
{
    // Zero must not go further: length - 1 would wrap to 0xFF and request 256 bytes.
    if (length == 0)
        return kEngineOk;
    if (length > 256) {
        std::fprintf(stderr, "Error: READ length limit at 256 bytes\n");
        return kEngineError;
    }
    if (cmd.rm == 0xFF) {
        std::fprintf(stderr, "Error: READ command not implemented in bootloader.\n");
        return kEngineNoCommand;
    }
    if (const int r = send_command(cmd.rm); r != kEngineOk)
        return r;
    if (const int r = send_address(address); r != kEngineOk)
        return r;
    if (const int r = send_command(static_cast<std::uint8_t>(length - 1)); r != kEngineOk)
        return r;
    return m_port.read(data, length) == kPortOk ? kEngineOk : kEngineError;
}

// Sends command, address and data as three acknowledged steps. The address must be word aligned,
// but the length need not be: 10 bytes are padded to 12, giving a count byte of 11 and a frame of
// 14 bytes.
int Bootloader::write_memory(std::uint32_t address, const std::uint8_t* data, unsigned length)
{
    if (length == 0)
        return kEngineOk;
    if (length > 256) {
        std::fprintf(stderr, "Error: WRITE length limit at 256 bytes\n");
        return kEngineError;
    }
    if (address & 3) {
        std::fprintf(stderr, "Error: WRITE address must be 4 byte aligned\n");
        return kEngineError;
    }
    if (cmd.wm == 0xFF) {
        std::fprintf(stderr, "Error: WRITE command not implemented in bootloader.\n");
        return kEngineNoCommand;
    }
    if (const int r = send_command(cmd.wm); r != kEngineOk)
        return r;
    if (const int r = send_address(address); r != kEngineOk)
        return r;
    // The bootloader programs whole words: pad with erased bytes.
    const unsigned aligned = (length + 3) & ~3u;
    // Room for the count byte, up to 256 data bytes and the checksum; rounding up cannot exceed
    // 256, as the length was limited above.
    std::uint8_t frame[256 + 2];
    frame[0] = static_cast<std::uint8_t>(aligned - 1);
    // The checksum covers the count byte as well as the data and padding.
    std::uint8_t sum = frame[0];
    for (unsigned i = 0; i < aligned; ++i) {
        frame[1 + i] = i < length ? data[i] : 0xFF;
        sum ^= frame[1 + i];
    }
    frame[1 + aligned] = sum;
    if (m_port.write(frame, aligned + 2) != kPortOk)
        return kEngineError;
    const int r = get_ack(kWriteTimeoutS);
    // The hint is left out for 0x32, the write variant that does not rely on clock stretching.
    if (r != kEngineOk && (m_port.flags() & kPortStretchWarn) && cmd.wm != 0x32)
        stretch_note("write");
    return r;
}

// Success means that the address was accepted. The chip then leaves the bootloader for the code
// there, so go() comes last in a session, as it does in reset().
int Bootloader::go(std::uint32_t address)
{
    if (cmd.go == 0xFF) {
        std::fprintf(stderr, "Error: GO command not implemented in bootloader.\n");
        return kEngineNoCommand;
    }
    if (const int r = send_command(cmd.go); r != kEngineOk)
        return r;
    return send_address(address);
}

// Two acknowledgements are expected, one for the command and one when the operation has finished,
// each with its own `timeout_s`. A NACK at either prints `failed`; other failures may add the
// clock stretching hint, unless the command is `no_stretch`. The chip resets itself after a
// protection change, so the session has to be initialised again before further commands.
int Bootloader::protection(std::uint8_t command, unsigned timeout_s, const char* name, const char* failed,
                           std::uint8_t no_stretch)
{
    if (command == 0xFF) {
        std::fprintf(stderr, "Error: %s command not implemented in bootloader.\n", name);
        return kEngineNoCommand;
    }
    int r = send_command(command, timeout_s);
    if (r == kEngineOk)
        r = get_ack(timeout_s);
    if (r == kEngineNack)
        std::fprintf(stderr, "%s", failed);
    else if (r != kEngineOk && (m_port.flags() & kPortStretchWarn) && command != no_stretch)
        stretch_note(name);
    return r;
}

int Bootloader::write_unprotect()
{
    return protection(cmd.uw, 1, "WRITE UNPROTECT", "Error: Failed to WRITE UNPROTECT\n", 0x74);
}

int Bootloader::readout_protect()
{
    return protection(cmd.rp, 1, "READOUT PROTECT", "Error: Failed to READOUT PROTECT\n", 0x83);
}

int Bootloader::readout_unprotect()
{
    // Lifting the readout protection makes the chip erase its flash: the contents are lost, and
    // the wait needs the mass erase limit instead of 1 s.
    return protection(cmd.ur, kMassEraseTimeoutS, "READOUT UNPROTECT", "Error: Failed to READOUT UNPROTECT\n", 0x93);
}

} // namespace stm32
