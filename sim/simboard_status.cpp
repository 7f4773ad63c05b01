// simboard status: the board at a glance, as text or JSON.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "image/image_walk.h"
#include "process/boot_env.h"
#include "sim/board_layout.h"
#include "sim/simboard.h"
#include "tools/tool_text.h"

namespace {

std::string version_id_text(uint32_t id) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", id >> 24, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
    return b;
}

// What the boot manager would find in a slot file: its components, the
// first Application OS component (the one booted) and its CRC.
struct SlotStatus {
    bool present = false;
    uint64_t size = 0;
    std::vector<std::string> components;  // "type vN id"
    bool well_formed = true;
    std::string fault;  // how the walk ended early
    bool has_application = false;
    std::string version;  // of the application component
    bool crc_ok = false;  // of the application component
};

// Reads the whole slot file into memory and walks its components in order; every component is
// listed, but only the first Application one sets has_application, version and crc_ok.
SlotStatus slot_status(const std::string& root, int slot) {
    SlotStatus st;
    const std::string path = "/user/images/image" + std::to_string(slot);
    std::string host;
    struct stat info {};
    // A path that does not resolve and a file that cannot be stat'ed both count as missing, so the
    // default SlotStatus (present false, size 0) is returned.
    if (!board_resolve_path(root, path, BoardPathUse::read, &host) || stat(host.c_str(), &info) != 0) {
        return st;
    }
    st.present = true;
    std::vector<uint8_t> bytes = board_read_file(root, path);
    st.size = bytes.size();
    ImageWalk walk = image_walk_begin(image_reader_memory(bytes));
    ImageComponent c;
    ImageWalkStatus status;
    while ((status = image_walk_next(&walk, &c)) == IMAGE_WALK_COMPONENT) {
        const char* name = image_type_name(c.type);
        char number[16];
        snprintf(number, sizeof number, "0x%08x", c.type);
        // The CRC covers the component's whole span, from c.offset through c.total_length bytes
        // within the file.
        const bool crc_ok = image_component_crc_ok(std::span<const uint8_t>(bytes).subspan(c.offset, c.total_length));
        st.components.push_back(std::string(name != nullptr ? name : number) + " v" +
                                std::to_string(c.parsed.version) + " " + version_id_text(c.header.id) +
                                (crc_ok ? " CRC ok" : " CRC BAD"));
        // A later Application component is still listed, but the first one stays the one reported
        // as booted.
        if (c.type == IMAGE_TYPE_APPLICATION && !st.has_application) {
            st.has_application = true;
            st.version = version_id_text(c.header.id);
            st.crc_ok = crc_ok;
        }
    }
    // Any end other than IMAGE_WALK_END marks the slot as not well formed, and the components read
    // before that point stay listed. A status with no name here reads as "unreadable".
    if (status != IMAGE_WALK_END) {
        st.well_formed = false;
        st.fault = status == IMAGE_WALK_TRAILING_BYTES ? "trailing bytes"
                   : status == IMAGE_WALK_TRUNCATED    ? "a component cut short"
                   : status == IMAGE_WALK_MALFORMED    ? "a malformed header"
                                                       : "unreadable";
    }
    return st;
}

std::string slot_text(const SlotStatus& st) {
    if (!st.present) {
        return "missing";
    }
    std::string text = std::to_string(st.size) + " bytes";
    if (st.has_application) {
        text += ", application " + st.version + (st.crc_ok ? ", CRC ok" : ", CRC BAD");
    } else {
        text += ", no application component";
    }
    if (!st.well_formed) {
        text += ", then " + st.fault;
    }
    return text;
}

// Seven RTC registers (seconds .. year, BCD) as a date; "never" when erased.
std::string bcd_time_text(const std::vector<uint8_t>& r) {
    // Fewer than seven registers, or every register at 0xFF (the whole vector is checked, not just
    // seven bytes), reads as "never".
    if (r.size() < 7 || std::all_of(r.begin(), r.end(), [](uint8_t b) { return b == 0xFF; })) {
        return "never";
    }
    char b[40];
    // BCD bytes print as hex digits, so a seconds register of 0x59 prints "59". The masks drop the
    // high bits of month, day, hour, minute and second, the weekday register r[3] is skipped, and
    // the year gets a "20" prefix.
    snprintf(b, sizeof b, "20%02x-%02x-%02x %02x:%02x:%02x", r[6], r[5] & 0x1F, r[4] & 0x3F, r[2] & 0x3F,
             r[1] & 0x7F, r[0] & 0x7F);
    return b;
}

// Only values 1 to 4 have names; any other byte is shown with its hex value.
std::string booted_text(uint8_t v) {
    switch (v) {
    case 1:
        return "slot 1";
    case 2:
        return "slot 2";
    case 3:
        return "USB OS image";
    case 4:
        return "rescue-partition image";
    default: {
        char b[40];
        snprintf(b, sizeof b, "nothing recorded (0x%02x)", v);
        return b;
    }
    }
}

// Trailing CR and LF are stripped first, so "a\nb\n" gives "b" rather than an empty line. An empty
// file, or one holding only line breaks, gives "".
std::string last_line(const std::vector<uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

// The only accepted argument is "--json", and it may repeat. Anything else ends the command with
// simboard_unexpected's result before the board is read.
int simboard_status(const std::string& root, int argc, char** argv) {
    bool json = false;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--json") != 0) {
            return simboard_unexpected(argv[i]);
        }
        json = true;
    }
    const SlotStatus slots[2] = {slot_status(root, 1), slot_status(root, 2)};
    std::vector<uint8_t> eeprom = board_eeprom_read(root, 0, SIM_EEPROM_SIZE);
    // Padding a short read with 0xFF (the erased value) keeps every fixed offset below inside the
    // vector.
    eeprom.resize(SIM_EEPROM_SIZE, 0xFF);
    const uint8_t boot_image = eeprom[SIM_EEPROM_BOOT_IMAGE];
    // Any boot-image byte other than 2, including an erased 0xFF, counts as booting slot 1 first.
    const int boots_first = boot_image == 2 ? 2 : 1;
    const uint8_t booted = eeprom[0x13A];
    const uint8_t usb_marker = eeprom[SIM_EEPROM_USB_MARKER];
    // The serial is the 12 bytes starting at SIM_EEPROM_SERIAL.
    const std::vector<uint8_t> serial(eeprom.begin() + SIM_EEPROM_SERIAL, eeprom.begin() + SIM_EEPROM_SERIAL + 12);
    // Each slot's install time is seven BCD bytes, from 0x108 for slot 1 and from 0x110 for slot
    // 2; installed[i] pairs with slots[i].
    const std::string installed[2] = {bcd_time_text({eeprom.begin() + 0x108, eeprom.begin() + 0x10F}),
                                      bcd_time_text({eeprom.begin() + 0x110, eeprom.begin() + 0x117})};

    // The flags as the boot manager reads them from the environment.
    std::vector<uint8_t> env = board_read_file(root, "/dev/mtd-ubootenv");
    // The text starts as all spaces, and NUL bytes from the environment become spaces, so c_str()
    // passes the whole area to the parser. A short or missing file leaves the rest blank, and
    // copying starts after the first four bytes.
    std::string text(BOOT_ENV_TEXT_SIZE, ' ');
    for (size_t i = 0; i < BOOT_ENV_TEXT_SIZE && 4 + i < env.size(); i++) {
        text[i] = env[4 + i] == 0 ? ' ' : static_cast<char>(env[4 + i]);
    }
    const BootFlags flags = boot_flags_from_text(text.c_str());
    const struct {
        const char* name;
        bool on;
    } flag_list[] = {{"rescue", flags.rescue != 0}, {"diags", flags.diags != 0},   {"lowsec", flags.lowsec != 0},
                     {"shell", flags.shell != 0},   {"gdb", flags.gdb != 0},       {"gdbserver", flags.gdbserver != 0},
                     {"memchk", flags.memchk != 0}};

    // An empty key file cannot be told from a missing one: both show as missing, or as null in
    // JSON.
    const char* key_paths[] = {"/user/production_key.pub.pem", "/user/development_key.pub.pem"};
    std::vector<uint8_t> key_bytes[2] = {board_read_file(root, key_paths[0]), board_read_file(root, key_paths[1])};
    const std::string install_line = last_line(board_read_file(root, "/user/install.log"));
    const std::vector<SimboardLedRun> runs = simboard_led_runs(board_cpld_log(root));
    // Only the last LED run from the CPLD log is reported.
    const std::string led = runs.empty() ? "no run yet" : simboard_led_run_text(runs.back());
    const std::vector<uint8_t> rtc = board_read_file(root, "/sim/rtc.bin");
    // Fewer than seven RTC bytes means the board uses the host clock; seven or more bytes all at
    // 0xFF still give "never".
    const std::string clock = rtc.size() < 7 ? "host clock" : bcd_time_text(rtc);

    // The JSON is built by hand. Every free-text value goes through tool_json_string, and version
    // and crc_ok are null when the slot has no application component.
    if (json) {
        std::string j = "{\"board\": " + tool_json_string(root) + ",\n \"slots\": [";
        for (int i = 0; i < 2; i++) {
            const SlotStatus& st = slots[i];
            j += std::string(i == 0 ? "" : ", ") + "{\"slot\": " + std::to_string(i + 1) +
                 ", \"present\": " + (st.present ? "true" : "false") + ", \"size\": " + std::to_string(st.size) +
                 ", \"application\": " + (st.has_application ? "true" : "false") +
                 ", \"version\": " + (st.has_application ? tool_json_string(st.version) : "null") +
                 ", \"crc_ok\": " + (st.has_application ? (st.crc_ok ? "true" : "false") : "null") +
                 ", \"well_formed\": " + (st.well_formed ? "true" : "false") +
                 ", \"installed\": " + tool_json_string(installed[i]) + ", \"components\": [";
            for (size_t k = 0; k < st.components.size(); k++) {
                j += (k == 0 ? "" : ", ") + tool_json_string(st.components[k]);
            }
            j += "]}";
        }
        // usb_boot is true only when the marker byte is exactly 0xD5; the raw byte is reported
        // beside it.
        j += "],\n \"eeprom\": {\"boot_image\": " + std::to_string(boot_image) +
             ", \"boots_first\": " + std::to_string(boots_first) + ", \"booted\": " + std::to_string(booted) +
             ", \"usb_marker\": " + std::to_string(usb_marker) +
             ", \"usb_boot\": " + (usb_marker == 0xD5 ? "true" : "false") +
             ", \"serial\": " + tool_json_string(simboard_serial_text(serial)) + "},\n \"environment\": {";
        for (size_t i = 0; i < std::size(flag_list); i++) {
            j += std::string(i == 0 ? "" : ", ") + "\"" + flag_list[i].name + "\": " + (flag_list[i].on ? "true" : "false");
        }
        // gdbport is printed as a number whether or not the gdb flags are set.
        j += ", \"gdbport\": " + std::to_string(flags.gdbport) + "},\n \"keys\": {";
        for (int i = 0; i < 2; i++) {
            j += std::string(i == 0 ? "" : ", ") + tool_json_string(key_paths[i]) + ": " +
                 (key_bytes[i].empty() ? "null" : std::to_string(key_bytes[i].size()));
        }
        // led_lit is false when there is no run yet, and install_log_last is null for an empty
        // log.
        j += "},\n \"install_log_last\": " + (install_line.empty() ? std::string("null") : tool_json_string(install_line)) +
             ",\n \"led\": " + tool_json_string(led) + ", \"led_lit\": " +
             (!runs.empty() && runs.back().lit_at_end ? "true" : "false") + ",\n \"rtc\": " + tool_json_string(clock) + "}\n";
        fputs(j.c_str(), stdout);
        return 0;
    }
    // Text mode prints one aligned line per item; the hex numbers in parentheses are the EEPROM
    // offsets the values came from.
    printf("board        %s\n", root.c_str());
    for (int i = 0; i < 2; i++) {
        // The install time is appended only when it is not "never". The temporary string stays
        // alive until printf returns, because it lasts to the end of the full expression.
        printf("slot %d       %s%s\n", i + 1, slot_text(slots[i]).c_str(),
               installed[i] == "never" ? "" : (", installed " + installed[i]).c_str());
    }
    printf("boot image   %u (0x100): boots slot %d first\n", boot_image, boots_first);
    printf("booted       %s (0x13a)\n", booted_text(booted).c_str());
    printf("USB marker   %s (0x13b)\n", simboard_usb_marker_text(usb_marker).c_str());
    printf("serial       %s (0x09c)\n", simboard_serial_text(serial).c_str());
    std::string on;
    for (const auto& f : flag_list) {
        // Collects the names of the set flags, separated by single spaces, in flag_list order, for
        // example "rescue shell".
        on += f.on ? std::string(on.empty() ? "" : " ") + f.name : "";
    }
    printf("environment  %s; gdbport %d\n", on.empty() ? "no flags set" : on.c_str(), static_cast<int>(flags.gdbport));
    for (int i = 0; i < 2; i++) {
        // A key line shows the file's byte count, or "missing" when the read returned no bytes.
        printf("key file     %s: %s\n", key_paths[i],
               key_bytes[i].empty() ? "missing" : (std::to_string(key_bytes[i].size()) + " bytes").c_str());
    }
    printf("install log  %s\n", install_line.empty() ? "(empty)" : install_line.c_str());
    printf("LED          %s\n", led.c_str());
    // The clock line reuses the value JSON reports as rtc: "host clock", "never" or a date from
    // the BCD registers.
    printf("clock        %s\n", clock.c_str());
    return 0;
}

