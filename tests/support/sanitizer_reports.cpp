// Sanitizer build: every test program collects what the processes it starts
// (the boot manager, simboard, imgtool) report. Their reports go into a
// directory of this program's own instead of onto the terminal or into the
// output a test compares, and any report found after the tests fails the
// program with the report's text. The program's own errors end it at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// NAME's current options with more appended, for the child processes.
void sanitizer_options_append(const char* name, const std::string& more) {
    const char* old = getenv(name);
    std::string value = old != nullptr && *old != '\0' ? std::string(old) + ":" + more : more;
    setenv(name, value.c_str(), 1);
}

class SanitizerReports : public testing::Environment {
public:
    void SetUp() override {
        // A death test's child runs one statement and dies: nothing to collect.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
            return;
        }
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bootmgr-sanitizer-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a directory for sanitizer reports: " << strerror(errno);
            return;
        }
        dir_ = name.data();
        // Each process writes <dir>/asan.<pid> or <dir>/ubsan.<pid>.
        sanitizer_options_append("ASAN_OPTIONS", "log_path=" + dir_ + "/asan");
        sanitizer_options_append("UBSAN_OPTIONS", "print_stacktrace=1:log_path=" + dir_ + "/ubsan");
    }

    void TearDown() override {
        if (dir_.empty()) {
            return;
        }
        DIR* d = opendir(dir_.c_str());
        if (d != nullptr) {
            std::vector<std::string> files;
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                    files.push_back(dir_ + "/" + e->d_name);
                }
            }
            closedir(d);
            for (const std::string& file : files) {
                std::ifstream in(file);
                std::ostringstream text;
                text << in.rdbuf();
                ADD_FAILURE() << "a process started by the test reported a sanitizer error (" << file << "):\n"
                              << text.str();
                unlink(file.c_str());
            }
        }
        rmdir(dir_.c_str());
    }

private:
    std::string dir_;
};

[[maybe_unused]] testing::Environment* const sanitizer_reports =
    testing::AddGlobalTestEnvironment(new SanitizerReports);

}  // namespace
