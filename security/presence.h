// The physical presence test: the operator at the switch counts the blinks
// of the blue location LED and types the count on the console; passing it
// switches low security mode on. On a switch already in low security mode
// the same entry offers to switch the mode off.
#pragma once

// 1 when the mode was switched on, switched off or deliberately kept on; 0
// when the operator declined, the test was interrupted (Ctrl-C), the
// console has no more input or the clock cannot be read. Low security mode
// changes only on a right answer or on the disabling question. Three wrong
// answers in one run restart the switch (does not return). The LED is left
// out (CPLD register 7 = 0x18).
int physical_presence_test();
