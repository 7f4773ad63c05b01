// Stand-ins for the rescue actions that are not built yet: each does
// nothing, prints nothing and returns 0, so the menu shows itself again.
// Replaced one by one as the downloads, the USB chooser and the MAC entry
// arrive.
#include "rescue/rescue_actions.h"

int tftp_rescue() { return 0; }
int xmodem_rescue() { return 0; }
int usb_install_chooser() { return 0; }
int set_mac_address() { return 0; }
