// imgtool sample-os and sample-gdb: the Application OS and debugger
// stand-ins of the simulated board, as payloads for image components.
#include <string>
#include <vector>

#include "tools/image_build.h"
#include "tools/imgtool.h"
#include "tools/tool_text.h"

int imgtool_sample_os(int argc, char** argv) {
    SampleOsOptions options;
    const char* out = nullptr;
    int exit_code = 0;
    // --diags is a flag; a non-dash argument, or "-", is the single OUT; each other known option
    // takes the next argument as its value.
    for (int i = 0; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--diags") {
            options.diags = true;
            continue;
        }
        // An empty argument counts as an operand, since opt[0] of an empty string is the NUL
        // character.
        if (opt[0] != '-' || opt == "-") {
            if (!imgtool_file_operand_ok("sample-os", argv[i], &exit_code)) {
                return exit_code;
            }
            if (out != nullptr) {
                return imgtool_usage_error("sample-os", "unexpected argument '" + opt + "' after OUT " + out);
            }
            out = argv[i];
            continue;
        }
        if (opt != "--banner" && opt != "--print" && opt != "--env" && opt != "--install-script") {
            return imgtool_usage_error("sample-os", "unknown option '" + opt + "'");
        }
        if (i + 1 >= argc) {
            return imgtool_usage_error("sample-os", opt + " needs a value");
        }
        // The value is taken even if it starts with a dash.
        std::string value = argv[++i];
        if (opt == "--banner") {
            options.banner = value;
        } else if (opt == "--print") {
            // --print can be repeated; the variables are kept in the order given.
            options.print_variables.push_back(value);
        } else if (opt == "--env") {
            size_t eq = value.find('=');
            // "A=b c" and "=x" are refused; "A=" is accepted, with an empty value.
            if (eq == std::string::npos || eq == 0 || value.find_first_of(" \t\n") != std::string::npos) {
                return imgtool_fail("--env takes NAME=VALUE without blanks");
            }
            // --env can be repeated; the pairs are kept in order, and the name is everything
            // before the first '='.
            options.env_setup.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            // The script file gets the same operand check as OUT; a later --install-script
            // replaces an earlier one.
            if (!imgtool_file_operand_ok("sample-os", value.c_str(), &exit_code)) {
                return exit_code;
            }
            std::vector<uint8_t> script;
            std::string error;
            if (!tool_read_file(value, &script, &error)) {
                return imgtool_fail(error);
            }
            options.install_script.assign(script.begin(), script.end());
        }
    }
    if (out == nullptr) {
        return imgtool_usage_error("sample-os", "no OUT file given");
    }
    if (!options.env_setup.empty() && options.install_script.empty()) {
        // The boot manager reads env-setup only after running install.sh.
        options.install_script = "# Nothing to install.\n";
    }
    std::vector<uint8_t> payload = image_sample_os_payload(options);
    std::string error;
    // An empty payload from image_sample_os_payload is reported as a bad --print name.
    if (payload.empty()) {
        return imgtool_fail("bad variable name for --print");
    }
    return imgtool_write_file(out, payload, &error) ? 0 : imgtool_fail(error);
}

// Takes exactly one operand, OUT, and no options.
int imgtool_sample_gdb(int argc, char** argv) {
    int exit_code = 0;
    if (argc < 1) {
        return imgtool_usage_error("sample-gdb", "no OUT file given");
    }
    if (!imgtool_file_operand_ok("sample-gdb", argv[0], &exit_code)) {
        return exit_code;
    }
    if (argc > 1) {
        return imgtool_usage_error("sample-gdb", std::string("unexpected argument '") + argv[1] + "'");
    }
    std::string error;
    return imgtool_write_file(argv[0], image_sample_gdb_payload(), &error) ? 0 : imgtool_fail(error);
}
