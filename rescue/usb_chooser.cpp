// USB file chooser: every entry of the stick's top directory that is not a
// directory, numbered in the order the directory yields them; the one the
// operator picks is installed. Names are shown as install_printable_name
// gives them: a stick's name drives neither the terminal nor the log. An
// entry that is no regular file (a FIFO, a device) is still offered, so
// that the numbers stay those of the listing; the installer refuses it.
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "board/platform.h"
#include "console/console.h"
#include "install/install_files.h"
#include "install/installer.h"
#include "rescue/rescue_actions.h"

namespace {

constexpr const char* kUsbDir = "/mnt/usb";
constexpr size_t kLineCapacity = 128;

// Both walks use this rule, so that the numbers agree: an entry is offered
// when lstat finds it and it is no directory ("." and ".." included).
bool offered(const char* name) {
    char path[sizeof "/mnt/usb/" + 256];
    if (snprintf(path, sizeof path, "%s%c%s", kUsbDir, '/', name) >= static_cast<int>(sizeof path)) {
        return false;
    }
    struct stat st;
    return platform_lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// Closes the directory and leaves the working directory at /tmp.
void leave(DIR* dir) {
    platform_chdir("/tmp");
    closedir(dir);
}

}  // namespace

int usb_install_chooser() {
    DIR* dir = platform_opendir(kUsbDir);
    if (dir == nullptr) {
        puts("Unable to open USB directory. Quitting");
        return 0;
    }
    platform_chdir(kUsbDir);
    int number = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (offered(entry->d_name)) {
            printf("\t%d: %s\n", ++number, install_printable_name(entry->d_name).text);
        }
    }
    printf("Choose file number to install (q to quit): ");
    fflush(stdout);

    int choice = 0;
    char line[kLineCapacity];
    for (;;) {
        console_read_line(line, sizeof line);
        if (line[0] == 'q' || line[0] == 'Q' || (line[0] == '\0' && console_input_closed())) {
            leave(dir);
            return 0;
        }
        if (sscanf(line, "%d", &choice) == 1) {
            break;
        }
        printf("Invalid file number %s. Try again pleas\n", install_printable_name(line).text);
    }
    leave(dir);
    if (choice <= 0) {
        return 0;
    }

    dir = platform_opendir(kUsbDir);
    if (dir == nullptr) {
        puts("Unable to re-open USB directory. Quitting");
        return 0;
    }
    platform_chdir(kUsbDir);
    number = 0;
    char path[sizeof "/mnt/usb/" + 256];
    bool found = false;
    while (struct dirent* entry = readdir(dir)) {
        if (offered(entry->d_name) && ++number == choice) {
            printf("Installing %s\n", install_printable_name(entry->d_name).text);
            snprintf(path, sizeof path, "%s%c%s", kUsbDir, '/', entry->d_name);
            found = true;
            break;
        }
    }
    leave(dir);
    if (!found) {
        return 0;
    }
    int installed = install_image(path, 0, 0);
    if (installed) {
        write_install_log(path, "USB");
    }
    return installed;
}
