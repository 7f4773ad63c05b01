// The standalone diagnostics start: the diagnostics image in the rescue
// partition, allowed only on a switch that runs developer images or is in
// low security mode, after an offer to erase /user.
#pragma once

// 0 when refused (nothing changed); 1 when the diagnostics image could not
// be started. Does not return when it starts.
int run_standalone_diags();
