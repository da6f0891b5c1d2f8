// mcuflash: the STM32 flashing tool as a command-line program for technicians.
#include "flashers/stm32/mcuflash.hpp"

int main(int argc, char** argv)
{
    return stm32::mcuflash_main(argc, argv);
}
