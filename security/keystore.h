// Key store: the production and development public keys on /user.
#pragma once

// Non-zero when both key files were loaded.
int load_system_keys();
