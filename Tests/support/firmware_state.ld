/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The firmware's variables gathered in one range of the test binary, so that each test can start
   from them as a reset leaves them on the chip. Inserted before the default .data, so that these
   patterns take the firmware's objects before the default .data and .bss rules would. */
SECTIONS
{
  kvr_firmware_state :
  {
    kvr_firmware_state_start = .;
    *kvr_firmware_core.dir/*(.data .data.* .bss .bss.*)
    *kvr_board.dir/*(.data .data.* .bss .bss.*)
    kvr_firmware_state_end = .;
  }
}
INSERT BEFORE .data;
