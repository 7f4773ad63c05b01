// simboard log: the stand-ins' command log, the I2C and CPLD logs, and the
// location LED per run of the boot manager read from the CPLD log.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/board_layout.h"
#include "sim/simboard.h"

// The location LED (CPLD register 0x07: 0x38 lit, 0x18 out) from the CPLD
// write log, per run of the boot manager: a run starts where the board's
// time starts again from 0. A blink series (one presence test attempt)
// starts where the LED is put out while it is out already.
std::vector<SimboardLedRun> simboard_led_runs(const std::string& log) {
    std::vector<SimboardLedRun> runs;
    double last_time = -1;
    bool lit = false;
    bool series_open = false;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? log.size() : end + 1;
        double t = 0;
        unsigned reg = 0, value = 0;
        const bool power_on = line.find(" power on") != std::string::npos;
        if (power_on || runs.empty()) {
            // Each start of the boot manager marks its power-on; the board's
            // time starting again from 0 tells runs apart in older logs.
            runs.emplace_back();
            lit = false;
            series_open = false;
            last_time = 0;
        }
        if (power_on || sscanf(line.c_str(), "t=%lf reg=0x%x write 0x%x", &t, &reg, &value) != 3) {
            continue;
        }
        if (t < last_time) {
            runs.emplace_back();
            lit = false;
            series_open = false;
        }
        last_time = t;
        if (reg != 0x07) {
            continue;
        }
        SimboardLedRun& run = runs.back();
        run.written = true;
        if (value == 0x38) {
            if (!series_open) {
                run.series.push_back(0);
                series_open = true;
            }
            if (!lit) {
                run.series.back()++;
            }
            lit = true;
        } else {
            if (!lit) {
                series_open = false;  // out while out: a new attempt starts
            }
            lit = false;
        }
        run.lit_at_end = lit;
    }
    return runs;
}

std::string simboard_led_run_text(const SimboardLedRun& run) {
    if (!run.written) {
        return "LED not written";
    }
    std::string text;
    for (size_t i = 0; i < run.series.size(); i++) {
        text += (i == 0 ? "LED blinked " : ", then ") + std::to_string(run.series[i]) +
                (run.series[i] == 1 ? " time" : " times");
    }
    if (text.empty()) {
        text = "LED put out, never lit";
    }
    return text + (run.lit_at_end ? "; left lit" : "");
}

int simboard_log(const std::string& root, int argc, char** argv) {
    if (argc > 1) {
        return simboard_unexpected(argv[1]);
    }
    const std::string which = argc == 1 ? argv[0] : "";
    if (which == "--led") {
        std::vector<SimboardLedRun> runs = simboard_led_runs(board_cpld_log(root));
        for (size_t i = 0; i < runs.size(); i++) {
            printf("run %zu: %s\n", i + 1, simboard_led_run_text(runs[i]).c_str());
        }
        return 0;
    }
    if (!which.empty() && which != "--i2c" && which != "--cpld") {
        return simboard_unexpected(argv[0]);
    }
    fputs((which == "--i2c" ? board_i2c_log(root) : which == "--cpld" ? board_cpld_log(root) : board_command_log(root))
              .c_str(),
          stdout);
    return 0;
}

