#include "security/diags.h"

// Placeholder until the diagnostics gate lands: return so that the normal
// boot follows.
int run_standalone_diags() { return 0; }
