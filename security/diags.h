// Standalone diagnostics start, gated by the physical presence test.
#pragma once

int run_standalone_diags();
