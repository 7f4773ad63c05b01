// Small owners for descriptors, streams and heap buffers, so that every
// return path of the boot manager closes and frees what it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "board/platform.h"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            platform_close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) {
            fclose(f);
        }
    }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A heap buffer sized by untrusted input: allocation failure gives an empty
// pointer instead of an exception. The bytes start zeroed, so that a read
// that comes up short never leaves uninitialised memory to be checked.
using ByteBuffer = std::unique_ptr<uint8_t[]>;
inline ByteBuffer make_byte_buffer(size_t length) {
    return ByteBuffer(new (std::nothrow) uint8_t[length == 0 ? 1 : length]());
}
