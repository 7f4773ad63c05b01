// Temporary directories and simulated boards for tests.
//
//   TempBoard board;                       // fresh board under /tmp
//   ASSERT_TRUE(board.ok()) << board.error();
//   board_set_slot(board.root(), 1, image); // sim/board_layout.h helpers
//   ... call boot-manager code in-process ...
//   EXPECT_EQ(board.read("/tmp/vexosimage.tar.gz"), payload);
//
// A TempBoard sets BOOTMGR_SIM_ROOT and BOOTMGR_SIM_TIME_SCALE=0.001 in the
// process environment and calls platform_init(), so that the simulated
// platform layer works on it; its destructor restores those variables and
// PATH and removes the tree. One board at a time per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board_layout.h"

// A directory made with mkdtemp under /tmp, removed with its contents at the
// end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class TempBoard {
public:
    explicit TempBoard(const BoardOptions& options = BoardOptions{});
    ~TempBoard();
    TempBoard(const TempBoard&) = delete;
    TempBoard& operator=(const TempBoard&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& root() const { return root_; }

    // Host path of a switch path ("/tmp/x" -> ROOT/tmp/x).
    std::string host_path(const std::string& switch_path) const { return root_ + switch_path; }
    // Contents of a board file by switch path (empty when missing).
    std::vector<uint8_t> read(const std::string& switch_path) const;
    std::string read_text(const std::string& switch_path) const;
    bool exists(const std::string& switch_path) const;

    // Calls platform_init() again, after a change of sim/board.conf.
    void reinit() const;

private:
    TempDir dir_;
    std::string root_;
    std::string error_;
    std::vector<std::pair<std::string, std::string>> saved_env_;  // name, value ("\x01" = unset)
};

// Runs a program (argv[0] an absolute path, no shell) with standard input
// from /dev/null and returns its exit status (-1 when it did not exit) and
// its standard output and error.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run_program(const std::vector<std::string>& argv);
// Runs the image tool named by IMGTOOL_BINARY with the arguments.
RunResult run_imgtool(std::vector<std::string> args);

// Whole host files.
std::vector<uint8_t> read_file_bytes(const std::string& path);
bool write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
