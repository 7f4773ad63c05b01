// The rescue menu on the serial console: the operator's way to reinstall
// images, establish physical presence, start the diagnostics or reboot.
#pragma once

// Shows the menu and runs the chosen actions until the operator chooses
// Exit (returns 1) or Reboot (does not return). Entered from the start-up
// sequence (boot environment diagnostics=rescue) and when no image slot
// holds anything bootable. Once the console has no more input (the line
// hung up), nobody can choose: the menu returns 1 as for Exit.
int rescue_menu();
