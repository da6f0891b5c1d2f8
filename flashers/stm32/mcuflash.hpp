#pragma once

namespace stm32 {

// The STM32 flashing tool "mcuflash": reads, writes, verifies, erases, checksums and protects an STM32
// through its ROM bootloader. Returns 0 on success, 1 on failure; diagnostics go to standard output
// (standard error when the flash is read to standard output), errors to standard error. Runs many times in
// one process (the options start from their defaults every call), never two at once.
int mcuflash_main(int argc, char** argv);

} // namespace stm32
