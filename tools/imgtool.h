// What the files of imgtool share (tools/README.md, "Image tool"): each
// command is a file of its own, run by the command table in imgtool.cpp.
//   imgtool.cpp          main, the command table, usage and help
//   imgtool_common.cpp   messages, files, numbers and texts the commands share
//   imgtool_create.cpp   create: components from key=value texts
//   imgtool_list.cpp     list
//   imgtool_verify.cpp   verify: signatures checked with the boot manager's toolkit
//   imgtool_keyfile.cpp  keyfile: a switch's key file under a serial number
//   imgtool_samples.cpp  sample-os, sample-gdb: stand-ins for the simulated board
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The commands: the arguments after the command's name; the exit status.
int imgtool_create(int argc, char** argv);
int imgtool_list(int argc, char** argv);
int imgtool_verify(int argc, char** argv);
int imgtool_keyfile(int argc, char** argv);
int imgtool_sample_os(int argc, char** argv);
int imgtool_sample_gdb(int argc, char** argv);

// A usage error of one command: what was wrong, then that command's usage;
// returns the exit status 2 (imgtool.cpp).
int imgtool_usage_error(const char* command, const std::string& message);

// "imgtool: MESSAGE" on standard error; returns the exit status 1.
int imgtool_fail(const std::string& message);

// A file operand: never an option-like word (an unknown option, or a
// mistyped one, is not taken for a file name). False with *exit_code set to
// the usage error's.
bool imgtool_file_operand_ok(const char* command, const char* arg, int* exit_code);

// Writes a whole file, or false with "cannot write PATH: REASON" in *error.
bool imgtool_write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// A C-style number (decimal, 0x hex, 0 octal) up to max, without sign.
bool imgtool_parse_uint(const std::string& text, unsigned long long max, unsigned long long* value);
// Hex digits, two per byte, appended to *bytes.
bool imgtool_parse_hex_bytes(const std::string& text, std::vector<uint8_t>* bytes);

// A component type's name, or 0xNNNNNNNN for a type without one.
std::string imgtool_type_text(uint32_t type);

// What a status of the boot manager's crypto toolkit means, in words.
std::string imgtool_crypto_status_text(int32_t status);
// PEM text of a private key (given where its public half belongs).
bool imgtool_looks_like_private_key(const std::vector<uint8_t>& text);

// "--json IMAGE" or "IMAGE --json", and for verify its --key pairs.
struct ImgtoolImageArgs {
    bool json = false;
    const char* image = nullptr;
    std::vector<const char*> keys;
};
bool imgtool_parse_image_args(const char* command, int argc, char** argv, bool with_keys, ImgtoolImageArgs* args,
                              int* exit_code);
