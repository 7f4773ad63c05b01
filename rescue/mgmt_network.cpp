// Management port configuration: the operator's settings, the commands that
// apply them, the link check, and the MAC address entry.
#include "rescue/mgmt_network.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "board/platform.h"
#include "console/console.h"
#include "process/process.h"
#include "rescue/rescue_actions.h"

namespace {

constexpr size_t kLineCapacity = 128;
constexpr size_t kMacCapacity = 18;  // at most 17 characters
constexpr unsigned long kSecond = 1000000;

// The dotted text lives in inet_ntoa's single static buffer, and the next call overwrites it.
const char* dotted(uint32_t address) {
    struct in_addr a;
    a.s_addr = address;
    return inet_ntoa(a);
}

// format takes the interface digit first and then, when one is given, a single string.
void run_command(const char* format, char index, const char* argument = nullptr) {
    char command[192];
    if (argument != nullptr) {
        snprintf(command, sizeof command, format, index, argument);
    } else {
        snprintf(command, sizeof command, format, index);
    }
    platform_system(command);
}

}  // namespace

// The address stays in network byte order, as inet_aton gives it; on failure address is left
// untouched.
int net_parse_address(const char* text, uint32_t* address) {
    struct in_addr a;
    if (text == nullptr || inet_aton(text, &a) == 0) {
        return 0;
    }
    *address = a.s_addr;
    return 1;
}

int ip_is_host_address(uint32_t address) {
    // Network byte order: the first octet is the first byte in memory.
    const uint8_t first = reinterpret_cast<const uint8_t*>(&address)[0];
    return first >= 1 && first <= 239 ? 1 : 0;
}

// Loops until an acceptable address is given; 0 when q or Q starts the line or input has ended. An
// empty line when not required returns 1 with address unchanged, so a caller that starts at 0
// keeps 0.
int prompt_ip_address(const char* prompt, uint32_t* address, int required, int host_check) {
    char line[kLineCapacity];
    for (;;) {
        printf("%s", prompt);
        fflush(stdout);
        console_read_line(line, sizeof line);
        if (line[0] == 'q' || line[0] == 'Q') {
            return 0;
        }
        if (line[0] == '\0' && console_input_closed()) {
            return 0;  // nobody left to answer
        }
        if (line[0] == '\0' && !required) {
            return 1;
        }
        uint32_t parsed = 0;
        if (!net_parse_address(line, &parsed)) {
            puts("Invalid IP address. Try again please");
            continue;
        }
        // A gateway is held to the same host check as the IP address, while the netmask is not
        // checked.
        if (host_check && !ip_is_host_address(parsed)) {
            printf("Invalid IP address %s. Try again please\n", line);
            continue;
        }
        *address = parsed;
        return 1;
    }
}

// use_dhcp is set only when DHCP is offered, /bin/dhclient exists and the answer starts with y or
// Y. Otherwise the IP address is asked for first and is required; netmask and gateway may be
// skipped. Returns 0 on quit, end of input or Ctrl-C.
int ask_network_settings(uint8_t* use_dhcp, uint32_t* ip, uint32_t* netmask, uint32_t* gateway, int offer_dhcp) {
    *use_dhcp = 0;
    struct stat st;
    if (offer_dhcp && platform_stat("/bin/dhclient", &st) == 0) {
        char line[kLineCapacity];
        printf("Confirm: Use DHCP for network configuration? y/N: ");
        fflush(stdout);
        console_read_line(line, sizeof line);
        if (interrupt_flag || (line[0] == '\0' && console_input_closed())) {
            return 0;
        }
        if (toupper(static_cast<unsigned char>(line[0])) == 'Y') {
            *use_dhcp = 1;
        }
        printf("\n");
    }
    if (*use_dhcp) {
        return 1;
    }
    if (!prompt_ip_address("IP addr    :", ip, 1, 1) || !prompt_ip_address("Netmask    :", netmask, 0, 0) ||
        !prompt_ip_address("Gateway    :", gateway, 0, 1)) {
        return 0;
    }
    return 1;
}

// 1 only when the query succeeds, the link value is nonzero and eth0 is both up and running; each
// query failure prints its stage and counts as no link.
int mgmt_link_up() {
    int16_t flags = 0;
    uint32_t link = 0;
    switch (platform_link_query("eth0", &flags, &link)) {
    case LINK_QUERY_OK:
        break;
    case LINK_QUERY_SOCKET:
        puts("Raw Socket open error");
        return 0;
    case LINK_QUERY_INDEX:
        printf("Open Interface %s error.\n", "eth0");
        return 0;
    case LINK_QUERY_FLAGS:
        puts("Open flags error.");
        return 0;
    default:
        puts("EthTool GLINK error.");
        return 0;
    }
    return link != 0 && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? 1 : 0;
}

// A nonzero netmask is applied with the interface taken down and up again; a zero netmask or
// gateway is skipped. The loop below then waits about 20 s.
int apply_network_settings(uint8_t use_dhcp, char index, uint32_t ip, uint32_t netmask, uint32_t gateway) {
    if (use_dhcp) {
        run_command("dhclient -1 eth%c", index);
        platform_sleep_us(3 * kSecond);
    } else {
        // inet_ntoa's text lives in one static buffer: copy each address
        // before the next one is formed.
        char text[INET_ADDRSTRLEN];
        snprintf(text, sizeof text, "%s", dotted(ip));
        run_command("ifconfig eth%c %s\n", index, text);
        if (netmask != 0) {
            snprintf(text, sizeof text, "%s", dotted(netmask));
            printf("\tNetmask    : %s\n", text);
            run_command("ifconfig eth%c down\n", index);
            run_command("ifconfig eth%c netmask %s\n", index, text);
            run_command("ifconfig eth%c up\n", index);
        }
        platform_sleep_us(5 * kSecond);
        if (gateway != 0) {
            char command[64];
            snprintf(text, sizeof text, "%s", dotted(gateway));
            printf("\tGateway    : %s\n", text);
            snprintf(command, sizeof command, "route add default gw %s\n", text);
            platform_system(command);
        }
        printf("Configuring management port...");
        for (int i = 0; i < 20; i++) {
            platform_sleep_us(kSecond);
            printf(".");
            fflush(stdout);
        }
        printf("\n");
        platform_sleep_us(kSecond);
    }
    // The link is checked only for eth0 (index '0'); any other index returns 1 once its commands
    // have run.
    if (index == '0' && !mgmt_link_up()) {
        puts("Mgmt link not available. Quitting.");
        return 0;
    }
    return 1;
}

// The settings start at zero, so skipped netmask and gateway prompts leave them unapplied.
int configure_mgmt_network(int offer_dhcp) {
    uint8_t use_dhcp = 0;
    uint32_t ip = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
    if (!ask_network_settings(&use_dhcp, &ip, &netmask, &gateway, offer_dhcp)) {
        return 0;
    }
    return apply_network_settings(use_dhcp, '0', ip, netmask, gateway);
}

// Each field is whatever hexadecimal number %x reads; any text after the sixth field is ignored.
int mac_parse(const char* text, unsigned int fields[6]) {
    if (text == nullptr) {
        return 0;
    }
    return sscanf(text, "%x:%x:%x:%x:%x:%x", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                  &fields[5]) == 6
               ? 1
               : 0;
}

// Writes each field as at least two lower-case hex digits, so a:b:c:d:e:f becomes
// 0a:0b:0c:0d:0e:0f; returns 0 when the text does not fit in capacity.
int mac_format(const unsigned int fields[6], char* out, size_t capacity) {
    int n = snprintf(out, capacity, "%02x:%02x:%02x:%02x:%02x:%02x", fields[0], fields[1], fields[2], fields[3],
                     fields[4], fields[5]);
    return n >= 0 && static_cast<size_t>(n) < capacity ? 1 : 0;
}

int set_mac_address() {
    char line[kMacCapacity];
    for (;;) {
        printf("MAC address (format nn:nn:nn:nn:nn:nn): ");
        fflush(stdout);
        console_read_line(line, sizeof line);
        if (interrupt_flag || (line[0] == '\0' && console_input_closed())) {
            return 0;
        }
        // Unlike the IP prompts, only a line that is exactly q or Q quits here.
        if (strcmp(line, "q") == 0 || strcmp(line, "Q") == 0) {
            return 0;
        }
        unsigned int fields[6];
        char address[64];
        // The command gets the reformatted text, not the typed line, so it holds only hex digits
        // and colons.
        if (mac_parse(line, fields) && mac_format(fields, address, sizeof address)) {
            run_command("ifconfig eth%c hw ether %s\n", '0', address);
            return 1;
        }
        puts("Invalid MAC address. Try again please");
    }
}
