// The USB stick at start-up, the rejected-image list with its timed
// question, and the debug launch modes, as an operator meets them: the
// simulated boot manager on a pseudo-terminal (or with a console whose input
// has ended), a stick whose readiness marker appears by the board's time,
// and the board's stand-ins logging what they were started with.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <vector>

#include "board/handles.h"
#include "image/image_format.h"
#include "tests/install/install_test_util.h"
#include "tests/scenario/rescue_fixture.h"
#include "tools/image_build.h"

namespace {

constexpr const char* kOsImage = "KTB5830_OS.img";
constexpr const char* kReplace1 = "KTB5830_replace1_OS.img";
constexpr const char* kReplace2 = "KTB5830_replace2_OS.img";
constexpr const char* kRejectedQuestion = "USB image is in rejected list.\nWould you still like to load it? (y/n) ";
constexpr const char* kReplacementQuestion =
    "Replacement USB image is in rejected list.\nWould you still like to load it? (y/n) ";

// Time scale of start-ups whose timed question is answered: 5 s become 1.5 s.
constexpr const char* kAnswerScale = "0.3";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

class UsbScenario : public RescueScenario {
protected:
    // A board whose EEPROM enables USB boot handling and whose stick becomes
    // ready as `ready` says (seconds of board time, or "never").
    void make_usb_board(const std::vector<std::string>& env = {}, const std::string& ready = "0",
                        uint8_t marker = 0xD5) {
        make_board(env);
        ASSERT_TRUE(board_eeprom_write(root, 0x13B, {marker}));
        ASSERT_TRUE(board_usb_ready(root, ready));
    }

    // A production-signed Application OS image that prints banner.
    std::vector<uint8_t> app(const std::string& banner, const std::string& id = "1.0.0.1") {
        SampleOsOptions os;
        os.banner = banner;
        return build_image(dir, {{"application", image_sample_os_payload(os), "hdr=3,id=" + id + ",sign={prod}"}});
    }

    void stick(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_FALSE(bytes.empty() && name.empty());
        ASSERT_TRUE(board_usb_put(root, name, bytes)) << name;
    }

    // One start-up with a console whose input has ended; the console text.
    std::string run_closed_console() {
        std::string out;
        EXPECT_EQ(run_with_input("", &out), 0) << out;
        return out;
    }

    // One start-up on the terminal: waits for `prompt`, types keys (when
    // any) and runs to the end; the console text (line ends as "\r\n").
    // Keys typed at the timed question must arrive within its 5 s, scaled:
    // time_scale keeps that long enough for a busy host.
    std::string run_answering(const std::string& prompt, const std::string& keys,
                              const std::string& time_scale = "0.001") {
        pty_close(pty);
        pty = PtySession{};
        start(time_scale);
        EXPECT_TRUE(pty_expect(pty, crlf(prompt), 20000)) << pty.output;
        if (!keys.empty()) {
            pty_send(pty, keys);
        }
        EXPECT_EQ(pty_wait(pty, 30000), 0) << pty.output;
        return pty.output;
    }

    std::vector<std::string> rejected_markers() const {
        std::vector<std::string> names;
        if (DIR* d = opendir((root + "/user/images/rejected").c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] != '.') {
                    names.emplace_back(e->d_name);
                }
            }
            closedir(d);
        }
        return names;
    }

    std::string install_log() const {
        std::vector<uint8_t> b = board_read_file(root, "/user/install.log");
        return std::string(b.begin(), b.end());
    }
};

// The wait for the stick's marker, by when it appears; and a marker byte
// that does not enable USB handling.
struct MountCase {
    const char* name;
    const char* ready;
    uint8_t marker;
    const char* expected;  // console text up to the boot
    const char* booted;    // banner of what runs
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

const MountCase kMountCases[] = {
    {"ReadyAfterThreeSeconds", "3", 0xD5,
     "Attempting to mount file system on USB flash drive; this can take up to 10 seconds.\n"
     "...USB mounted and ready!\nNo boot image found on USB.\nBooting image 'KTB5830_OS.img' from USB stick.\n",
     "from the stick"},
    {"NeverReadyTimesOut", "never", 0xD5,
     "Attempting to mount file system on USB flash drive; this can take up to 10 seconds.\n"
     "..........USB mount timed out\nBooting image '1'\n",
     "flash slot one"},
    {"MarkerD4LeavesUsbAlone", "0", 0xD4, "Booting image '1'\n", "flash slot one"},
    {"MarkerD6LeavesUsbAlone", "0", 0xD6, "Booting image '1'\n", "flash slot one"},
};

class UsbMount : public UsbScenario, public ::testing::WithParamInterface<MountCase> {};

TEST_P(UsbMount, WaitsForTheMarkerThenBootsWhatItFinds) {
    const MountCase& c = GetParam();
    make_usb_board({}, c.ready, c.marker);
    ASSERT_TRUE(board_set_slot(root, 1, app("flash slot one")));
    stick(kOsImage, app("from the stick"));
    std::string out = run_closed_console();
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_NE(out.find(c.booted), std::string::npos) << out;
    if (c.marker != 0xD5) {
        EXPECT_EQ(out.find("USB"), std::string::npos) << out;
        EXPECT_TRUE(rejected_markers().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbMount, ::testing::ValuesIn(kMountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbScenario, OsImageBootsFromTheStickOnceThenAsksWithAFiveSecondLimit) {
    make_usb_board();
    ASSERT_TRUE(board_set_slot(root, 1, app("flash slot one")));
    stick(kOsImage, app("from the stick"));

    std::string out = run_closed_console();
    EXPECT_NE(out.find("USB mounted and ready!\nNo boot image found on USB.\n"
                       "Booting image 'KTB5830_OS.img' from USB stick.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("from the stick"), std::string::npos) << out;
    EXPECT_EQ(eeprom(0x13A), 3);
    const std::vector<std::string> markers = rejected_markers();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].size(), 32u);
    EXPECT_EQ(markers[0].find_first_not_of("0123456789abcdef"), std::string::npos) << markers[0];

    // The same stick at the next start-up: the question, and silence for
    // 5 s (scaled) declines it.
    out = run_answering(kRejectedQuestion, "");
    EXPECT_NE(out.find(crlf(std::string(kRejectedQuestion) +
                            "\nTimeout. Assuming \"no\".\nUSB Boot failed. Trying flash images.\nBooting image '1'\n")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("flash slot one"), std::string::npos) << out;
    EXPECT_EQ(rejected_markers().size(), 1u);
}

TEST_F(UsbScenario, DamagedOsImageIsListedBeforeItsCrcIsChecked) {
    make_usb_board();
    ASSERT_TRUE(board_set_slot(root, 1, app("flash slot one")));
    std::vector<uint8_t> damaged = app("damaged stick");
    damaged[damaged.size() - 10] ^= 0x5A;
    stick(kOsImage, damaged);

    std::string out = run_closed_console();
    EXPECT_NE(out.find("Booting image 'KTB5830_OS.img' from USB stick.\nUSB image CRC failed."
                       "USB Boot failed. Trying flash images.\nBooting image '1'\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("flash slot one"), std::string::npos) << out;
    EXPECT_EQ(rejected_markers().size(), 1u);
    EXPECT_EQ(eeprom(0x13A), 1);
}

// Answers typed at the question for a listed OS image: only a lowercase y
// or n answers, each other byte (the line end included) asks again.
struct AnswerCase {
    const char* name;
    const char* keys;
    size_t prompts;        // "(y/n) " printed this often
    const char* after;     // what follows
    const char* booted;    // banner of what runs
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const AnswerCase kAnswerCases[] = {
    {"XThenYAnswersYes", "x\ny\n", 3, "Continuing to load USB image...", "from the stick"},
    {"UppercaseYIsNoAnswer", "Y\n", 3, "Timeout. Assuming \"no\".", "flash slot one"},
    {"NAnswersNo", "n\n", 1, "USB Boot failed. Trying flash images.", "flash slot one"},
    // Ctrl-C ends the question at once as no, with the line of an
    // unanswered one; it is neither asked again nor waited for again.
    {"CtrlCAnswersNoAtOnce", "\x03", 1, "\nTimeout. Assuming \"no\".\nUSB Boot failed. Trying flash images.",
     "flash slot one"},
};

class UsbAnswer : public UsbScenario, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UsbAnswer, OnlyLowercaseYOrNAnswer) {
    const AnswerCase& c = GetParam();
    make_usb_board();
    ASSERT_TRUE(board_set_slot(root, 1, app("flash slot one")));
    stick(kOsImage, app("from the stick"));
    run_closed_console();  // first boot from the stick lists it

    std::string out = run_answering("Would you still like to load it? ", c.keys, kAnswerScale);
    const size_t from = out.find("Would you still like to load it? ");
    const size_t to = out.find(crlf(c.after), from);
    ASSERT_NE(to, std::string::npos) << out;
    EXPECT_EQ(count(out.substr(from, to - from), "(y/n) "), c.prompts) << out;
    EXPECT_NE(out.find(c.booted, to), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbAnswer, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever else can stand under the stick's image names: none of it is an
// image, none of it stops the start-up (a FIFO's open waits for a writer
// that never comes, a device such as /dev/zero never ends), and each is
// named as it is passed over.
struct SpecialFileCase {
    const char* name;
    const char* expected;  // console text from the readiness line to the boot
};

void PrintTo(const SpecialFileCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kAllIgnored =
    "USB mounted and ready!\n"
    "Ignoring /mnt/usb/KTB5830_Boot.img: not a regular file\n"
    "No boot image found on USB.\n"
    "Ignoring /mnt/usb/KTB5830_replace2_OS.img: not a regular file\n"
    "Ignoring /mnt/usb/KTB5830_replace1_OS.img: not a regular file\n"
    "Ignoring /mnt/usb/KTB5830_OS.img: not a regular file\n"
    "No valid image found on USB\n"
    "Booting image '1'\n";

const SpecialFileCase kSpecialFileCases[] = {
    {"Fifo", kAllIgnored},
    {"CharacterDevice", kAllIgnored},
    {"Directory", kAllIgnored},
    {"Socket", kAllIgnored},
    // The simulated board resolves no link out of itself: a link to the
    // host's /dev/zero is no file at all there.
    {"LinkToHostDevZero",
     "USB mounted and ready!\nNo boot image found on USB.\nNo valid image found on USB\nBooting image '1'\n"},
};

class UsbSpecialFile : public UsbScenario, public ::testing::WithParamInterface<SpecialFileCase> {
protected:
    // Makes a file of the case's kind at the stick's name; false with a
    // reason when this host cannot make it.
    bool make_special(const std::string& kind, const std::string& name, std::string* why) {
        const std::string path = root + "/mnt/usb/" + name;
        int rc = -1;
        if (kind == "Fifo") {
            rc = mkfifo(path.c_str(), 0644);
        } else if (kind == "CharacterDevice") {
            rc = mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5));  // /dev/zero's numbers
        } else if (kind == "Directory") {
            rc = mkdir(path.c_str(), 0755);
        } else if (kind == "Socket") {
            sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            if (path.size() >= sizeof addr.sun_path) {
                *why = "socket path too long: " + path;
                return false;
            }
            memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            UniqueFd sock(socket(AF_UNIX, SOCK_STREAM, 0));
            rc = sock.valid() ? bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) : -1;
        } else {
            rc = symlink("/dev/zero", path.c_str());
        }
        if (rc != 0) {
            *why = kind + " " + path + ": " + strerror(errno);
        }
        return rc == 0;
    }
};

TEST_P(UsbSpecialFile, IsPassedOverAndTheFlashSlotBoots) {
    const SpecialFileCase& c = GetParam();
    make_usb_board();
    ASSERT_TRUE(board_set_slot(root, 1, app("flash slot one")));
    for (const char* name : {"KTB5830_Boot.img", kReplace2, kReplace1, kOsImage}) {
        std::string why;
        if (!make_special(c.name, name, &why)) {
            GTEST_SKIP() << why;
        }
    }
    std::string out = run_closed_console();
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_NE(out.find("flash slot one"), std::string::npos) << out;
    EXPECT_TRUE(rejected_markers().empty());
    EXPECT_EQ(install_log(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbSpecialFile, ::testing::ValuesIn(kSpecialFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbScenario, ClosedConsoleAnswersNoAtOnce) {
    make_usb_board();
    ASSERT_TRUE(board_set_slot(root, 1, app("flash slot one")));
    stick(kOsImage, app("from the stick"));
    run_closed_console();

    std::string out = run_closed_console();
    EXPECT_NE(out.find(std::string(kRejectedQuestion) +
                       "\nNo console input. Assuming \"no\".\nUSB Boot failed. Trying flash images.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, "(y/n) "), 1u) << out;
    EXPECT_NE(out.find("flash slot one"), std::string::npos) << out;
}

TEST_F(UsbScenario, BothReplacementsInstallSlotTwoThenOneAndTheSameStickIsNotRepeated) {
    make_usb_board();
    ASSERT_TRUE(board_set_slot(root, 1, app("old one", "1.0.0.1")));
    ASSERT_TRUE(board_set_slot(root, 2, app("old two", "1.0.0.1")));
    stick(kReplace2, app("new two", "1.0.0.2"));
    stick(kReplace1, app("new one", "1.0.0.2"));
    stick(kOsImage, app("from the stick"));

    std::string out = run_closed_console();
    const size_t two = out.find("USB image (file 'KTB5830_replace2_OS.img') replacement for image2 found\n");
    const size_t two_done = out.find("Image2 has been successfully replaced\n");
    const size_t one = out.find("USB image (file 'KTB5830_replace1_OS.img') replacement for image1 found\n");
    const size_t one_done = out.find("Image1 has been successfully replaced\n");
    ASSERT_NE(two, std::string::npos) << out;
    ASSERT_NE(one_done, std::string::npos) << out;
    EXPECT_LT(two, two_done);
    EXPECT_LT(two_done, one);
    EXPECT_LT(one, one_done);
    EXPECT_NE(out.find("USB replacement image: board will boot with image1.\nBooting image '1'\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("new one"), std::string::npos) << out;
    EXPECT_EQ(out.find("from the stick"), std::string::npos) << out;
    const std::string log = install_log();
    EXPECT_EQ(count(log, " installed from USB at "), 2u) << log;
    EXPECT_NE(log.find("File /mnt/usb/KTB5830_replace2_OS.img installed from USB at 17:30:45 on 24-12-2026\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(rejected_markers().empty());

    // The stick left in: both are the installed versions, nothing is
    // installed or logged, and the stick's OS image is booted as usual.
    out = run_closed_console();
    EXPECT_EQ(count(out, "Skipping update..."), 2u) << out;
    EXPECT_EQ(out.find("successfully replaced"), std::string::npos) << out;
    EXPECT_NE(out.find("Booting image 'KTB5830_OS.img' from USB stick.\n"), std::string::npos) << out;
    EXPECT_EQ(install_log(), log);
}

// A replacement with the content of an OS image once booted from the stick
// (another name, one marker) is listed; declined, nothing more is looked at.
struct DeclineCase {
    const char* name;
    const char* keys;
    const char* end;
};

void PrintTo(const DeclineCase& c, std::ostream* os) { *os << c.name; }

const DeclineCase kDeclineCases[] = {
    {"LeftUnanswered", "", "\nTimeout. Assuming \"no\".\n"},
    {"AnsweredNo", "n\n", "n"},
};

class UsbDecline : public UsbScenario, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(UsbDecline, ListedReplacementDeclinedSkipsSlotOneAndBootsTheEepromSlot) {
    const DeclineCase& c = GetParam();
    make_usb_board();
    ASSERT_TRUE(board_set_slot(root, 1, app("old one")));
    const std::vector<uint8_t> listed = app("listed", "1.0.0.7");
    stick(kOsImage, listed);
    run_closed_console();
    ASSERT_EQ(rejected_markers().size(), 1u);

    ASSERT_TRUE(board_usb_put(root, kOsImage, {}));
    stick(kReplace2, listed);
    stick(kReplace1, app("new one", "1.0.0.2"));
    std::string out = run_answering(kReplacementQuestion, c.keys, kAnswerScale);
    EXPECT_NE(out.find(crlf(std::string("USB image (file 'KTB5830_replace2_OS.img') replacement for image2 found\n") +
                            kReplacementQuestion + c.end)),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("replacement for image1"), std::string::npos) << out;
    EXPECT_NE(out.find(crlf("Booting image '1'\n")), std::string::npos) << out;
    EXPECT_NE(out.find("old one"), std::string::npos) << out;
    EXPECT_FALSE(board_read_file(root, "/user/images/image2").size() > 0);
    EXPECT_EQ(install_log(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbDecline, ::testing::ValuesIn(kDeclineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbScenario, BootImageInstallsKernelRootFsAndOsThenRestartsAndIsNotInstalledAgain) {
    make_usb_board();
    SampleOsOptions os;
    os.banner = "installed from the boot image";
    const std::vector<uint8_t> kernel = test_pattern(3000, 1);
    const std::vector<uint8_t> boot_image =
        build_image(dir, {{"kernel", kernel, "hdr=3,id=3.0.0.1,sign={prod}"},
                          {"rfs", test_pattern(2500, 2), "hdr=3,id=2.0.0.2,sign={prod}"},
                          {"application", image_sample_os_payload(os), "hdr=3,id=1.0.0.3,sign={prod}"}});
    stick("KTB5830_Boot.img", boot_image);

    std::string out = run_answering("Install image as image 1 or 2 (hit return to just boot image): ", "2\n");
    EXPECT_NE(out.find(crlf("Boot image found on USB.\n")), std::string::npos) << out;
    EXPECT_NE(out.find(crlf("Updating install log. File /mnt/usb/KTB5830_Boot.img installed from USB at ")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(crlf("reboot: Restarting system\n")), std::string::npos) << out;
    EXPECT_EQ(out.find("installed from the boot image"), std::string::npos) << out;
    const std::vector<std::vector<uint8_t>> parts = image_components(boot_image);
    ASSERT_EQ(parts.size(), 3u);
    std::vector<uint8_t> flash = board_read_file(root, "/dev/mtd-kernel");
    flash.resize(parts[0].size());
    EXPECT_EQ(flash, parts[0]);
    EXPECT_EQ(board_read_file(root, "/user/images/image2"), parts[2]);
    const std::string log = install_log();
    EXPECT_EQ(count(log, "File /mnt/usb/KTB5830_Boot.img installed from USB at "), 1u) << log;

    // Next start-up, the same stick: every component is the installed one
    // (the Application OS once the operator names its slot again).
    out = run_answering("Install image as image 1 or 2 (hit return to just boot image): ", "2\n");
    EXPECT_NE(out.find(crlf("Image2 has same version as existing image. Skipping update...\n")), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Updating install log."), std::string::npos) << out;
    EXPECT_EQ(out.find("reboot"), std::string::npos) << out;
    EXPECT_NE(out.find(crlf("No valid image found on USB\nBooting image '2'\n")), std::string::npos) << out;
    EXPECT_NE(out.find("installed from the boot image"), std::string::npos) << out;
    EXPECT_EQ(install_log(), log);
}

// Debug launch modes, by boot environment and what slot 2 holds.
std::vector<uint8_t> gdb_image(int header_version, size_t cut = 0) {
    ComponentRecipe recipe;
    recipe.type = IMAGE_TYPE_APPLICATION;
    recipe.header_version = header_version;
    recipe.payload = image_sample_gdb_payload();
    std::vector<uint8_t> image = image_component(recipe);
    image.resize(image.size() - cut);
    return image;
}

struct DebugCase {
    const char* name;
    std::vector<std::string> env;
    std::vector<uint8_t> slot2;
    const char* console;  // expected on the console, in order
    std::vector<std::string> logged;  // lines of sim/commands.log
    const char* not_logged;
    bool reboots;
};

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class UsbDebug : public UsbScenario, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(UsbDebug, StartsTheApplicationOsInTheModeAskedFor) {
    const DebugCase& c = GetParam();
    make_board(c.env);
    SampleOsOptions os;
    os.print_variables = {"LD_PRELOAD"};
    ASSERT_TRUE(board_set_slot(root, 1, image_sample_os_component(os)));
    if (!c.slot2.empty()) {
        ASSERT_TRUE(board_set_slot(root, 2, c.slot2));
    }
    std::string out = run_closed_console();
    EXPECT_NE(out.find(c.console), std::string::npos) << out;
    const std::string log = board_command_log(root);
    for (const std::string& line : c.logged) {
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    }
    EXPECT_EQ(out.find("ld.so"), std::string::npos) << out;
    if (*c.not_logged != '\0') {
        EXPECT_EQ(log.find(c.not_logged), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("reboot") != std::string::npos, c.reboots) << log;
    EXPECT_EQ(log.find("backtrace") != std::string::npos, !c.reboots) << log;
}

const size_t kGdbLength = gdb_image(1).size() - 16;

std::vector<DebugCase> debug_cases() {
    const std::string found = "Extracting GDB from image slot 2\nFound GDB image 2 of length = " +
                              std::to_string(kGdbLength) + ".\ndecompressing GDB....\n";
    static std::vector<std::string> texts;  // keeps the c_str() alive
    texts.push_back(found + "*** Launching under GDB ***\ngdb stand-in: running /tmp/home/bin/mp.elf.strip\n"
                            "Application OS running\nLD_PRELOAD=\n");
    const char* gdb_runs = texts.back().c_str();
    return {
        {"GdbFromTheOtherSlot", {"gdb=on"}, gdb_image(1), gdb_runs, {"gdb /tmp/home/bin/mp.elf.strip"}, "", true},
        {"MemchkWithGdbIsTheDebugger", {"gdb=on", "memchk=on"}, gdb_image(1), gdb_runs,
         {"gdb /tmp/home/bin/mp.elf.strip"}, "LD_PRELOAD", true},
        {"VersionTwoGdbImageRefused", {"gdb=on"}, gdb_image(2),
         "Extracting GDB from image slot 2\nImage has invalid header 0x81513944\n",
         {}, "gdb ", false},
        {"ShortGdbImageRefused", {"gdb=on"}, gdb_image(1, 7),
         "GDB image in slot 2 is too short.\n", {}, "gdb ", false},
        {"GdbWithoutImage", {"gdb=on"}, {},
         "Failed to open GDB image (from slot 2)\n",
         {}, "gdb ", false},
        {"GdbserverOnPort2345", {"gdbserver=on", "gdbport=2345"}, gdb_image(1), "Booting image '1'\n",
         {"gdbserver :2345 /tmp/home/bin/mp.elf.strip"}, "Extracting", true},
        {"GdbserverWithMemchk", {"gdbserver=on", "memchk=on"}, {}, "Booting image '1'\n",
         {"LD_PRELOAD=libduma.so.0.0.0 gdbserver :1234 /tmp/home/bin/mp.elf.strip",
          "libduma.so.0.0.0 preloaded: /bin/sh /bin/gdbserver :1234 /tmp/home/bin/mp.elf.strip"},
         "", true},
        {"MemchkAlone", {"memchk=on"}, {}, "Application OS running\nLD_PRELOAD=libduma.so.0.0.0\n", {}, "", true},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbDebug, ::testing::ValuesIn(debug_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
