// Files the boot manager creates or replaces, each with a symbolic link
// planted at its temporary name or at its own name, pointing at a victim
// file elsewhere on the board: the victim keeps its bytes and its mode, and
// the file is written as a regular file in the link's place (the install
// log, appended to, refuses the link instead).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "boot/rejected_list.h"
#include "boot/slot_boot.h"
#include "crypto/crypto.h"
#include "install/install_files.h"
#include "install/installer.h"
#include "launch/debug_launch.h"
#include "launch/launch.h"
#include "launch/rescue_boot.h"
#include "security/keystore.h"
#include "security/lowsec.h"
#include "security/signature.h"
#include "tests/install/install_test_util.h"
#include "tests/support/temp_board.h"
#include "tests/support/unit_devices.h"
#include "tools/image_build.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kVictim = "/user/victim";
const Bytes kVictimBytes = {'v', 'i', 'c', 't', 'i', 'm', ' ', 'b', 'y', 't', 'e', 's', '\n'};
constexpr mode_t kVictimMode = 0600;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What the operation leaves at the file's own name.
enum class Left {
    regular,  // a regular file holding `expected`
    absent,   // nothing (the operation removed what it wrote)
    link,     // the planted link, untouched: nothing was written through it
};

enum class Operation {
    key_file,         // load_key of the production key, which creates its file
    slot_file,        // an Application OS component installed into slot 1
    uboot_header,     // a boot loader component: its header beside the slots
    varc_file,        // a V-ARC component: its payload in /tmp
    install_log,      // one install log entry
    rejected_marker,  // rejected_list_add of an image
    md5_scratch,      // image_md5 of an image
    lowsec_marker,    // set_low_security_mode(1)
    slot_archive,     // booting slot 1, whose component fails its CRC
    rescue_archive,   // booting the rescue partition, whose component fails its CRC
    gdb_compressed,   // extract_gdb: the copy of the debugger
    gdb_program,      // extract_gdb: the unpacked debugger
};

struct LinkCase {
    const char* name;
    Operation operation;
    const char* link;  // where the link is planted; "{marker}" is the image's marker
    const char* file;  // the file the operation writes
    bool dangling;     // the link points at a victim that does not exist yet
    Left left;
};

const LinkCase kLinkCases[] = {
    {"key file temporary", Operation::key_file, "/user/production_key.pub.pem.tmp", PRODUCTION_KEY_PATH, false,
     Left::regular},
    {"key file, link to nothing", Operation::key_file, PRODUCTION_KEY_PATH, PRODUCTION_KEY_PATH, true,
     Left::regular},
    {"slot file temporary", Operation::slot_file, "/user/images/image1.tmp", "/user/images/image1", false,
     Left::regular},
    {"slot file", Operation::slot_file, "/user/images/image1", "/user/images/image1", false, Left::regular},
    {"boot loader header temporary", Operation::uboot_header, "/user/images/uboot-hdr.tmp", "/user/images/uboot-hdr",
     false, Left::regular},
    {"boot loader header", Operation::uboot_header, "/user/images/uboot-hdr", "/user/images/uboot-hdr", false,
     Left::regular},
    {"V-ARC payload", Operation::varc_file, "/tmp/nos-image.gz", "/tmp/nos-image.gz", false, Left::regular},
    {"install log", Operation::install_log, INSTALL_LOG_PATH, INSTALL_LOG_PATH, false, Left::link},
    {"install log, link to nothing", Operation::install_log, INSTALL_LOG_PATH, INSTALL_LOG_PATH, true, Left::link},
    // A link to an existing file counts as the marker: nothing to write.
    {"rejected-list marker", Operation::rejected_marker, "{marker}", "{marker}", false, Left::link},
    {"rejected-list marker, link to nothing", Operation::rejected_marker, "{marker}", "{marker}", true,
     Left::regular},
    {"md5sum scratch file", Operation::md5_scratch, IMAGE_MD5_SCRATCH, IMAGE_MD5_SCRATCH, false, Left::regular},
    {"low security marker", Operation::lowsec_marker, LOW_SECURITY_MARKER_PATH, LOW_SECURITY_MARKER_PATH, false,
     Left::regular},
    {"low security marker, link to nothing", Operation::lowsec_marker, LOW_SECURITY_MARKER_PATH,
     LOW_SECURITY_MARKER_PATH, true, Left::regular},
    {"archive of a slot", Operation::slot_archive, LAUNCH_ARCHIVE_PATH, LAUNCH_ARCHIVE_PATH, false, Left::absent},
    {"archive of the rescue partition", Operation::rescue_archive, LAUNCH_ARCHIVE_PATH, LAUNCH_ARCHIVE_PATH, false,
     Left::absent},
    {"debugger copy", Operation::gdb_compressed, GDB_COMPRESSED_PATH, GDB_PATH, false, Left::regular},
    {"unpacked debugger", Operation::gdb_program, GDB_PATH, GDB_PATH, false, Left::regular},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// The link's text: the victim, relative to the link's directory, so that it
// stays inside the board.
std::string relative_victim(const std::string& link, const std::string& victim) {
    std::string text;
    for (size_t at = link.find('/', 1); at != std::string::npos; at = link.find('/', at + 1)) {
        text += "../";
    }
    return text + victim.substr(1);
}

class FileLinkBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(board.ok()) << board.error();
        CRYPTO_init();
        developer_images_reset();
        unit_open_devices();
    }
    void TearDown() override { unit_close_devices(); }

    void make_victim() {
        ASSERT_TRUE(write_file_bytes(victim_host(), kVictimBytes));
        ASSERT_EQ(chmod(victim_host().c_str(), kVictimMode), 0);
    }

    // The victim's host path and state.
    std::string victim_host() const { return board.host_path(victim); }
    bool victim_intact() const {
        struct stat st {};
        if (lstat(victim_host().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        return (st.st_mode & 07777) == kVictimMode && read_file_bytes(victim_host()) == kVictimBytes;
    }
    bool victim_absent() const {
        struct stat st {};
        return lstat(victim_host().c_str(), &st) != 0;
    }

    void plant_link(const std::string& at) {
        const std::string host = board.host_path(at);
        std::string parent = host.substr(0, host.rfind('/'));
        ASSERT_EQ(system(("mkdir -p '" + parent + "'").c_str()), 0);
        unlink(host.c_str());  // the md5sum scratch file of the set-up
        ASSERT_EQ(symlink(relative_victim(at, victim).c_str(), host.c_str()), 0) << at;
    }

    TempDir dir;
    TempBoard board;
    std::string victim = kVictim;
};

class FileLinks : public FileLinkBoard, public ::testing::WithParamInterface<LinkCase> {
protected:
    // Runs the operation; what the file is expected to hold afterwards (for
    // the md5sum scratch file: what it starts with).
    Bytes run(Operation operation);

    std::string marker;  // the rejected-list marker of the image in /tmp/image
};

Bytes FileLinks::run(Operation operation) {
    std::string out;
    switch (operation) {
    case Operation::key_file: {
        KeyRecord record{};
        EXPECT_EQ(unit_capture_stdout(&out, [&] { return load_key(&record, PRODUCTION_KEY_PATH); }), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.text), record.length),
                  std::string(BUILTIN_PRODUCTION_KEY, BUILTIN_KEY_LENGTH));
        // The file: the built-in key encrypted under the board's serial number.
        const std::span<const uint8_t> serial(reinterpret_cast<const uint8_t*>("Q9D000000123"), KEY_SERIAL_SIZE);
        const std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(BUILTIN_PRODUCTION_KEY), BUILTIN_KEY_SIZE);
        size_t length = 0;
        ByteBuffer cipher = imgsign_encrypt(serial, key, &length);
        return cipher ? Bytes(cipher.get(), cipher.get() + length) : Bytes();
    }
    case Operation::slot_file: {
        const Bytes image = build_image(dir, {{"application", test_pattern(70000, 1)}});
        EXPECT_TRUE(board_write_file(board.root(), "/tmp/image", image));
        EXPECT_EQ(unit_capture_stdout(&out, [] { return install_image("/tmp/image", 0, 1); }), 1) << out;
        return image;
    }
    case Operation::uboot_header: {
        const Bytes image = build_image(dir, {{"uboot", test_pattern(100, 2), "hdr=1"}});
        EXPECT_TRUE(board_write_file(board.root(), "/tmp/image", image));
        EXPECT_EQ(unit_capture_stdout(&out, [] { return install_image("/tmp/image", 0, 0); }), 1) << out;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        return component_header(image);
    }
    case Operation::varc_file: {
        const Bytes payload = test_pattern(3000, 3);
        EXPECT_TRUE(board_write_file(board.root(), "/tmp/image", build_image(dir, {{"varc", payload, "hdr=2"}})));
        EXPECT_EQ(unit_capture_stdout(&out, [] { return install_image("/tmp/image", 0, 1); }), 1) << out;
        return payload;
    }
    case Operation::install_log:
        EXPECT_EQ(unit_capture_stdout(&out, [] { return write_install_log("image", "xmodem"); }), 1);
        EXPECT_EQ(out, "Updating install log. File image installed from xmodem at 17:30:45 on 24-12-2026\n");
        return {};
    case Operation::rejected_marker:
        EXPECT_EQ(rejected_list_add("/tmp/image"), 1);
        EXPECT_EQ(rejected_list_contains("/tmp/image"), 1);
        return {};
    case Operation::md5_scratch: {
        char digest[IMAGE_MD5_HEX_LENGTH + 1];
        EXPECT_EQ(image_md5("/tmp/image", digest, sizeof digest), 1);
        return bytes_of(std::string(digest) + " ");
    }
    case Operation::lowsec_marker:
        set_low_security_mode(1);
        EXPECT_EQ(low_security_mode(), 1);
        return bytes_of("bazingha\n");
    case Operation::slot_archive: {
        Bytes component = image_sample_os_component(SampleOsOptions{}, IMAGE_TYPE_APPLICATION, 1);
        component.back() ^= 0x01;
        EXPECT_TRUE(board_set_slot(board.root(), 1, component));
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_image_slot(1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Image1 CRC failed, trying Image2 now.\n");
        return {};
    }
    case Operation::rescue_archive: {
        Bytes component = image_sample_os_component(SampleOsOptions{}, IMAGE_TYPE_DIAGS, 1);
        component.back() ^= 0x01;
        EXPECT_TRUE(board_write_file(board.root(), "/dev/mtd-rescue", component));
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_rescue_partition(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Image CRC failed. Quitting\n");
        return {};
    }
    case Operation::gdb_compressed:
    case Operation::gdb_program: {
        const Bytes program = bytes_of("echo a debugger\n");
        ComponentRecipe recipe;
        recipe.type = IMAGE_TYPE_APPLICATION;
        recipe.payload = image_gzip(program);
        EXPECT_TRUE(board_set_slot(board.root(), 1, image_component(recipe)));
        EXPECT_EQ(unit_capture_stdout(&out, [] { return extract_gdb(2); }), 1);
        return program;
    }
    }
    return {};
}

TEST_P(FileLinks, VictimKeepsItsBytesAndTheFileIsWrittenInTheLinksPlace) {
    const LinkCase& c = GetParam();
    if (c.dangling) {
        victim = "/user/images/nothing-here";
    } else {
        make_victim();
    }
    // The image of the rejected list and md5sum (the installs put their own
    // images in its place).
    ASSERT_TRUE(board_write_file(board.root(), "/tmp/image", test_pattern(5000, 9)));
    char digest[IMAGE_MD5_HEX_LENGTH + 1];
    ASSERT_EQ(image_md5("/tmp/image", digest, sizeof digest), 1);
    marker = std::string(REJECTED_LIST_DIR) + "/" + digest;
    const std::string link = std::string(c.link) == "{marker}" ? marker : c.link;
    const std::string file = std::string(c.file) == "{marker}" ? marker : c.file;
    plant_link(link);

    const Bytes expected = run(c.operation);

    if (c.dangling) {
        EXPECT_TRUE(victim_absent()) << "created through the link: " << victim;
    } else {
        EXPECT_TRUE(victim_intact()) << "written through the link: " << victim;
    }
    struct stat st {};
    const std::string host = board.host_path(file);
    switch (c.left) {
    case Left::regular:
        ASSERT_EQ(lstat(host.c_str(), &st), 0) << file;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
        {
            Bytes got = read_file_bytes(host);
            if (c.operation == Operation::md5_scratch && got.size() > expected.size()) {
                got.resize(expected.size());  // the path md5sum names after the digest
            }
            EXPECT_EQ(got, expected);
        }
        break;
    case Left::absent:
        EXPECT_NE(lstat(host.c_str(), &st), 0) << file;
        break;
    case Left::link:
        ASSERT_EQ(lstat(host.c_str(), &st), 0) << file;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << file;
        break;
    }
    if (link != file) {
        // The temporary name holds nothing afterwards, link or file.
        EXPECT_NE(lstat(board.host_path(link).c_str(), &st), 0) << link;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileLinks, ::testing::ValuesIn(kLinkCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; p++) {
        if (isalnum(static_cast<unsigned char>(*p))) {
            name += (name.empty() || p[-1] == ' ') ? static_cast<char>(toupper(*p)) : *p;
        }
    }
    return name;
});

// The installer boots a download at once (nobody answers the slot
// question): the archive replaces a link at its name.
TEST_F(FileLinkBoard, ArchiveOfADownloadBootedAtOnce) {
    make_victim();
    plant_link(LAUNCH_ARCHIVE_PATH);
    SampleOsOptions os;
    os.banner = "downloaded OS running";
    ASSERT_TRUE(board_write_file(board.root(), "/tmp/image",
                                 build_image(dir, {{"application", image_sample_os_payload(os)}})));
    RunResult r = run_program({INSTALL_DRIVER_BINARY, "install", "/tmp/image", "0", "0"});
    EXPECT_NE(r.out.find("Booting downloaded image\nImage ready to boot...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("downloaded OS running"), std::string::npos) << r.out;
    EXPECT_TRUE(victim_intact());
}

// The rescue partition's image installed into slot 1: it is staged in
// /tmp/image and copied with cp over the slot; links at both names.
TEST_F(FileLinkBoard, RescueImageStagedAndCopiedIntoASlot) {
    make_victim();
    plant_link("/tmp/image");
    plant_link("/user/images/image1");
    SampleOsOptions os;
    os.banner = "recovery OS running";
    const Bytes component = image_sample_os_component(os, IMAGE_TYPE_APPLICATION, 1);
    ASSERT_TRUE(board_write_file(board.root(), "/dev/mtd-rescue", component));
    const std::string input = dir.file("answer"), output = dir.file("console");
    ASSERT_TRUE(write_file_bytes(input, bytes_of("1\n")));
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int in = open(input.c_str(), O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
            _exit(126);
        }
        boot_rescue_partition();  // launches the image: does not return
        _exit(125);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the launch did not end";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Bytes console = read_file_bytes(output);
    const std::string text(console.begin(), console.end());
    EXPECT_NE(text.find("Installing recovery image as image1...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("recovery OS running"), std::string::npos) << text;
    EXPECT_TRUE(victim_intact());
    struct stat st {};
    ASSERT_EQ(lstat(board.host_path("/user/images/image1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(board.read("/user/images/image1"), component);
}

}  // namespace
