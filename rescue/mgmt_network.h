// Management port (eth0) configuration: the operator's settings asked on
// the console, applied with ifconfig/route or dhclient, and the link check.
// Addresses are IPv4 in network byte order; 0 means "not given" for the
// netmask and the gateway.
#pragma once

#include <cstddef>
#include <cstdint>

// Asks for the settings (DHCP offered when offer_dhcp is 1 and
// /bin/dhclient exists) and applies them on eth0. 1 when they were taken
// and applied with the link found up, else 0.
int configure_mgmt_network(int offer_dhcp);

// Asks for DHCP (when offered) or the static address, netmask and gateway.
// 1 when complete, 0 when the operator abandoned them.
int ask_network_settings(uint8_t* use_dhcp, uint32_t* ip, uint32_t* netmask, uint32_t* gateway, int offer_dhcp);

// Asks for one address until it is valid. An empty entry that is not
// required leaves *address unchanged. 1 with the address, 0 when the
// operator typed "q" (or the console has no more input).
int prompt_ip_address(const char* prompt, uint32_t* address, int required, int host_check);

// 1 when the first octet is 1 to 239, else 0.
int ip_is_host_address(uint32_t address);

// Parses typed text as inet_aton does (its shorter and hexadecimal forms,
// anything after a blank ignored). 1 with *address set, else 0.
int net_parse_address(const char* text, uint32_t* address);

// Runs the commands for the settings on eth<index>, waits for the port and,
// for eth0, checks the link. 1, or 0 after "Mgmt link not available.
// Quitting.".
int apply_network_settings(uint8_t use_dhcp, char index, uint32_t ip, uint32_t netmask, uint32_t gateway);

// 1 when eth0 is up, running and has link; else 0 (a query that fails
// prints its message and counts as link down).
int mgmt_link_up();

// Scans a typed MAC address ("%x:%x:%x:%x:%x:%x", anything after the sixth
// field ignored). 1 with the six fields, else 0.
int mac_parse(const char* text, unsigned int fields[6]);
// The address as the command gets it: the six scanned fields only, each as
// two (or more) hex digits, so that nothing else typed reaches the shell.
// 1, or 0 when it does not fit out.
int mac_format(const unsigned int fields[6], char* out, size_t capacity);
