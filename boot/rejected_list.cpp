#include "boot/rejected_list.h"

// Placeholders until the rejected list lands: nothing is rejected, and the
// timed question declines.
int rejected_list_add(const char*) { return 0; }
int rejected_list_contains(const char*) { return 0; }
int ask_yes_no_timed(const char*) { return 0; }
