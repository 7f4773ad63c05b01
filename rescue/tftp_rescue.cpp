// TFTP rescue: the management port configured by the operator, the image
// fetched to /tmp/image by the tftp client (up to three attempts) and
// installed.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "board/platform.h"
#include "console/console.h"
#include "install/install_files.h"
#include "install/installer.h"
#include "process/process.h"
#include "rescue/mgmt_network.h"
#include "rescue/rescue_actions.h"

namespace {

constexpr size_t kLineCapacity = 128;  // a file name of up to 127 characters
constexpr unsigned long kSecond = 1000000;

bool download_present() {
    struct stat st;
    return platform_stat(RESCUE_DOWNLOAD_PATH, &st) == 0;
}

}  // namespace

int tftp_format_command(const char* name, const char* server, char* out, size_t capacity) {
    // The name as one shell word: nothing the operator types can end the
    // command or start another.
    char quoted[4 * kLineCapacity + 3];
    if (!shell_quote(name, quoted, sizeof quoted)) {
        return 0;
    }
    int length = snprintf(out, capacity, "tftp -g -r %s -l %s %s\n", quoted, RESCUE_DOWNLOAD_PATH, server);
    return length >= 0 && static_cast<size_t>(length) < capacity ? 1 : 0;
}

int tftp_rescue() {
    puts("Performing TFTP rescue. Please answer the following questions (enter 'q' to quit):");
    uint8_t use_dhcp = 0;
    uint32_t ip = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
    uint32_t server = 0;
    if (!ask_network_settings(&use_dhcp, &ip, &netmask, &gateway, 0)) {
        return 0;
    }
    if (!prompt_ip_address("Server addr:", &server, 1, 1)) {
        return 0;
    }

    char name[kLineCapacity];
    for (;;) {
        printf("Image Filename: ");
        fflush(stdout);
        console_read_line(name, sizeof name);
        if (strcmp(name, "q") == 0 || interrupt_flag) {
            return 0;
        }
        if (name[0] == '\0' && console_input_closed()) {
            return 0;
        }
        if (strlen(name) >= 2) {
            break;
        }
        puts("Invalid filename. Try again please");
    }

    if (!apply_network_settings(use_dhcp, '0', ip, netmask, gateway)) {
        return 0;
    }

    char server_text[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = server;
    snprintf(server_text, sizeof server_text, "%s", inet_ntoa(a));
    char command[1024];
    if (!tftp_format_command(name, server_text, command, sizeof command)) {
        return 0;  // cannot happen for a 127-character name
    }

    bool fetched = false;
    for (int attempt = 1; attempt <= 3 && !fetched; attempt++) {
        if (interrupt_flag) {
            return 0;
        }
        printf("Installing image %s from TFTP server %s\n", install_printable_name(name).text, server_text);
        // Only this attempt's file counts: never an image an earlier rescue
        // left, nor the part of one that a failed transfer leaves.
        platform_unlink(RESCUE_DOWNLOAD_PATH);
        int status = platform_system(command);
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && download_present()) {
            fetched = true;
            break;
        }
        platform_unlink(RESCUE_DOWNLOAD_PATH);
        if (status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) {
            // Ctrl-C stopped the client (the boot manager ignores it while a
            // command runs): the operator wants out.
            interrupt_flag = 1;
        }
        printf("Attempt %d/3 of tftp timed out\n", attempt);
        platform_sleep_us(3 * kSecond);
    }
    if (!fetched) {
        puts("Tftp download failed. Aborting");
        return 0;
    }
    int installed = install_image(RESCUE_DOWNLOAD_PATH, 0, 0);
    if (installed) {
        write_install_log(name, server_text);
    }
    return installed;
}
