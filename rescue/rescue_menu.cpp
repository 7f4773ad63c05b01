#include "rescue/rescue_menu.h"

// Placeholder until the rescue menu lands: behaves as if the operator chose
// Exit at once.
int rescue_menu() { return 0; }
