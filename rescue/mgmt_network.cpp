#include "rescue/mgmt_network.h"

// Placeholder until the network configuration lands.
int configure_mgmt_network(int offer_dhcp) {
    (void)offer_dhcp;
    return 0;
}
