#include "boot/rejected_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/file_create.h"
#include "board/handles.h"
#include "board/platform.h"
#include "process/process.h"

namespace {

constexpr int kAnswerTimeoutMs = 5000;
// The closing line of a question that got no answer in time, or Ctrl-C.
constexpr const char* kNoAnswer = "\nTimeout. Assuming \"no\".";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The marker path of a file's content; false when no digest came.
bool marker_path(const char* path, char* marker, size_t marker_size) {
    char digest[IMAGE_MD5_HEX_LENGTH + 1];
    if (!image_md5(path, digest, sizeof digest)) {
        return false;
    }
    int n = snprintf(marker, marker_size, "%s/%s", REJECTED_LIST_DIR, digest);
    return n > 0 && static_cast<size_t>(n) < marker_size;
}

bool exists(const char* path) {
    struct stat st {};
    return platform_stat(path, &st) == 0;
}

}  // namespace

int image_md5(const char* path, char* digest, size_t digest_size) {
    if (path == nullptr || digest == nullptr || digest_size < IMAGE_MD5_HEX_LENGTH + 1) {
        return 0;
    }
    // md5sum would wait for good on a FIFO's writer, or read a device such
    // as /dev/zero without end: only a regular file has a digest.
    struct stat st {};
    if (platform_stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    char quoted[512];
    char command[600];
    if (!shell_quote(path, quoted, sizeof quoted)) {
        return 0;
    }
    snprintf(command, sizeof command, "/bin/busybox md5sum %s > %s", quoted, IMAGE_MD5_SCRATCH);
    // A digest left from an earlier file must not stand in for this one when
    // the shell cannot run.
    platform_unlink(IMAGE_MD5_SCRATCH);
    if (platform_system(command) < 0) {
        return 0;
    }
    UniqueFile scratch(platform_fopen(IMAGE_MD5_SCRATCH, "r"));
    if (!scratch) {
        return 0;
    }
    return image_md5_from_output(scratch.get(), digest, digest_size);
}

int image_md5_from_output(FILE* output, char* digest, size_t digest_size) {
    if (output == nullptr || digest == nullptr || digest_size < IMAGE_MD5_HEX_LENGTH + 1) {
        return 0;
    }
    // md5sum's line starts with the 32 digits and a blank before the name;
    // anything else (an error text, a short file) is no digest.
    char line[IMAGE_MD5_HEX_LENGTH + 1];
    size_t got = fread(line, 1, sizeof line, output);
    if (got != sizeof line || (line[IMAGE_MD5_HEX_LENGTH] != ' ' && line[IMAGE_MD5_HEX_LENGTH] != '\t')) {
        return 0;
    }
    for (size_t i = 0; i < IMAGE_MD5_HEX_LENGTH; i++) {
        if (!is_lower_hex(line[i])) {
            return 0;
        }
    }
    memcpy(digest, line, IMAGE_MD5_HEX_LENGTH);
    digest[IMAGE_MD5_HEX_LENGTH] = '\0';
    return 1;
}

int rejected_list_add(const char* path) {
    char marker[128];
    if (!marker_path(path, marker, sizeof marker)) {
        puts("Warning: Cannot add image to rejected list!");
        return 0;
    }
    if (exists(marker)) {
        return 1;
    }
    char command[160];
    snprintf(command, sizeof command, "mkdir -p %s", REJECTED_LIST_DIR);
    platform_system(command);
    // The marker is made here rather than with touch, which follows a
    // symbolic link at the name and creates whatever it points at (an empty
    // key file, say). A link to nothing is all the look-up above can have
    // missed: it goes, and the marker takes its place.
    UniqueFd created(file_create_new(marker, 0666));
    return 1;
}

int rejected_list_contains(const char* path) {
    char marker[128];
    if (!marker_path(path, marker, sizeof marker)) {
        puts("Warning: Cannot determine if image is in rejected list!");
        return 0;
    }
    return exists(marker) ? 1 : 0;
}

int ask_yes_no_timed(const char* question) {
    fputs(question, stdout);
    for (;;) {
        fputs("(y/n) ", stdout);
        fflush(stdout);
        struct pollfd console {};
        console.fd = 0;
        console.events = POLLIN;
        int ready = poll(&console, 1, platform_scale_ms(kAnswerTimeoutMs));
        // Ctrl-C gives no answer: the question ends as an unanswered one
        // does, at once. Another signal asks again.
        if (ready < 0 && errno == EINTR && interrupt_flag) {
            puts(kNoAnswer);
            return 0;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            puts(kNoAnswer);
            return 0;
        }
        unsigned char byte = 0;
        ssize_t n = ready < 0 ? -1 : read(0, &byte, 1);
        if (n < 0 && errno == EINTR && interrupt_flag) {
            puts(kNoAnswer);
            return 0;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The console has no more input (closed, hung up): repeating
            // the question would never end.
            puts("\nNo console input. Assuming \"no\".");
            return 0;
        }
        if (byte == 'y') {
            return 1;
        }
        if (byte == 'n') {
            return 0;
        }
    }
}
