// The rejected-image list and the timed yes/no question. An OS image booted
// straight from the USB stick is listed by its content (an empty marker
// file named by its MD5 digest in /user/images/rejected), so that a stick
// left in does not boot again without the operator's consent.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr const char* REJECTED_LIST_DIR = "/user/images/rejected";
// Scratch file of the digest computation, overwritten by each one.
inline constexpr const char* IMAGE_MD5_SCRATCH = "/tmp/img_md5string";
inline constexpr size_t IMAGE_MD5_HEX_LENGTH = 32;

// The file's MD5 digest as 32 lowercase hexadecimal digits and a NUL, from
// busybox md5sum. 1 on success; 0 when no well-formed digest came.
int image_md5(const char* path, char* digest, size_t digest_size);
// The digest from md5sum's output (what image_md5 reads back from its
// scratch file), with the same result and *digest as image_md5.
int image_md5_from_output(FILE* output, char* digest, size_t digest_size);
// Lists the file's content (its marker is created when missing).
int rejected_list_add(const char* path);
// 1 when the file's content is listed; 0 when not or when no digest came.
int rejected_list_contains(const char* path);
// Prints the question and "(y/n) " and waits up to 5 s for a byte on the
// console, again after every byte that is not 'y' or 'n'. 1 for 'y'; 0 for
// 'n', a time-out, Ctrl-C (which ends the wait at once with the time-out's
// line) or a console with no more input. interrupt_flag stays as it is.
int ask_yes_no_timed(const char* question);
