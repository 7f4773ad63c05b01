// Management port (eth0) configuration.
#pragma once

int configure_mgmt_network(int offer_dhcp);
