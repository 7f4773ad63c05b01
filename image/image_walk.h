// Walking images: the components of an image file (or of a flash partition,
// or of bytes in memory) one after another, and the header records of a
// version-3 component. Every length read from the image is checked against
// what remains before it is used; readers get whole, bounds-checked pieces
// (a component, its header, its payload, a record body) and never add
// offsets of their own.
//
// Components of an image:
//
//   ImageWalk walk = image_walk_begin(image_reader_file(f));
//   ImageComponent c;
//   ImageWalkStatus s;
//   while ((s = image_walk_next(&walk, &c)) == IMAGE_WALK_COMPONENT) {
//       LoadedComponent loaded;
//       if (image_walk_load(walk, c, &loaded) == IMAGE_LOAD_OK) {
//           ... loaded.bytes.header, loaded.bytes.payload ...
//       }
//   }
//   // s says why the walk ended: END, TRAILING_BYTES, TRUNCATED, ...
//
// Header records of a version-3 component held in memory:
//
//   HeaderRecordWalk records = header_records_begin(bytes.header);
//   HeaderRecord r;
//   HeaderRecordStatus rs;
//   while ((rs = header_records_next(&records, &r)) == HEADER_RECORD_OK) {
//       ... r.tag, r.body ...
//   }
//   if (rs == HEADER_RECORD_MALFORMED) { ... reject the component ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "board/handles.h"
#include "image/image_format.h"

// ---------------------------------------------------------------------------
// Where the image bytes come from.

// A source of image bytes with a known size. read_at reads exactly length
// bytes at offset into dest and returns true only when all of them arrived;
// it is never asked for bytes beyond size. The context fields belong to the
// function that made the reader.
struct ImageReader {
    bool (*read_at)(const ImageReader& reader, uint64_t offset, uint8_t* dest, size_t length) = nullptr;
    uint64_t size = 0;
    FILE* file = nullptr;            // image_reader_file
    const uint8_t* bytes = nullptr;  // image_reader_memory
    int fd = -1;                     // flash_image_reader (image/flash.h)
};

// Opens the image file at path for reading, for image_reader_file: a
// regular file only. A device, FIFO, directory or socket under an image's
// name (a USB stick can hold any of them) is refused, errno EISDIR for a
// directory and EINVAL for the others, and never blocks the caller: the file
// is opened without waiting for a FIFO's writer and judged by fstat on the
// opened descriptor, so a FIFO swapped in after a stat cannot hang the
// switch either. nullptr with errno on failure.
FILE* image_file_open(const char* path);

// An open stream, read with fseeko and fread (its position moves). The size
// is taken from the end of the stream; a stream whose end cannot be found
// gives a reader whose walk ends at once with IMAGE_WALK_READ_FAILED.
ImageReader image_reader_file(FILE* file);
// Bytes in memory; they must outlive the reader.
ImageReader image_reader_memory(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------------------
// Components of an image.

enum ImageWalkStatus {
    IMAGE_WALK_COMPONENT,       // a component with sane lengths, lying whole inside the image
    IMAGE_WALK_END,             // the image ends exactly after the previous component
    IMAGE_WALK_TRAILING_BYTES,  // 1 to 23 bytes remain: too few for a header, not a component
    IMAGE_WALK_TRUNCATED,       // a sane header whose component runs past the end of the image
    IMAGE_WALK_MALFORMED,       // a header whose lengths are inconsistent (parsed_header_is_sane)
    IMAGE_WALK_READ_FAILED,     // the reader could not deliver bytes that are there
};

// What the walk yields for each component. For IMAGE_WALK_COMPONENT every
// field is set. For IMAGE_WALK_TRUNCATED and IMAGE_WALK_MALFORMED the fields
// up to `type` are set (the header as read) and total_length is 0 for a
// malformed one. For the other ends only `offset` is set.
struct ImageComponent {
    uint64_t offset = 0;                   // of its first byte in the image
    uint8_t head[IMAGE_PROBE_SIZE] = {0};  // its first 24 bytes as stored
    ImageHeader header{};                  // the 16-byte head, decoded
    ParsedHeader parsed{};                 // magic as stored, bit 31 included
    uint32_t type = 0;                     // magic with bit 31 cleared
    uint32_t total_length = 0;             // header_length + payload_length
};

// The walk's state. Once it has stopped (any status but
// IMAGE_WALK_COMPONENT) every further image_walk_next returns the same status.
struct ImageWalk {
    ImageReader reader;
    uint64_t next = 0;  // offset of the next header
    ImageWalkStatus status = IMAGE_WALK_COMPONENT;
};

// Starts at offset 0 of the image.
ImageWalk image_walk_begin(const ImageReader& reader);
// The next component, or why there is none. A component is at least 16
// bytes long, so the walk always advances and ends.
ImageWalkStatus image_walk_next(ImageWalk* walk, ImageComponent* component);

// ---------------------------------------------------------------------------
// A component's bytes.

// Views into a component held whole in memory.
struct ComponentBytes {
    std::span<const uint8_t> whole;    // total_length bytes from its first byte
    std::span<const uint8_t> header;   // [0, header_length): the records are in here
    std::span<const uint8_t> payload;  // [header_length, total_length)
};

// A component read whole into a buffer of its own.
struct LoadedComponent {
    ByteBuffer buffer;     // owns the bytes that `bytes` views
    ComponentBytes bytes;  // empty spans until loaded
};

enum ImageLoadStatus {
    IMAGE_LOAD_OK,            // read whole and its CRC matches
    IMAGE_LOAD_CRC_MISMATCH,  // read whole, but the CRC does not match
    IMAGE_LOAD_NO_MEMORY,     // no buffer of its total length could be had
    IMAGE_LOAD_READ_FAILED,   // not a component the walk yielded whole, or the reader failed
};

// Reads the whole component (one that image_walk_next yielded with
// IMAGE_WALK_COMPONENT from this walk) into memory and checks its CRC. Only
// IMAGE_LOAD_OK leaves the bytes in *loaded; every other result leaves it
// empty.
ImageLoadStatus image_walk_load(const ImageWalk& walk, const ImageComponent& component, LoadedComponent* loaded);

// Splits a component that image_walk_next yielded, read whole into memory
// (`whole` holds exactly its total_length bytes), as the walk read its
// header: the one reading of the component. A component shorter than 24
// bytes (a version-1 header with len 0 to 7) was read by the walk together
// with the first bytes of the next header, which its own bytes do not hold,
// so it cannot be read again from them alone. False, with *parts empty, when
// `whole` is not of the component's length or its first bytes (up to 24)
// are not those the walk read.
bool image_component_split(const ImageComponent& component, std::span<const uint8_t> whole, ComponentBytes* parts);

// Reads length bytes from `at` bytes into the component (streaming readers);
// false when the range does not lie inside the component or the reader fails.
bool image_walk_read(const ImageWalk& walk, const ImageComponent& component, uint64_t at, uint8_t* dest,
                     size_t length);

// Continues *crc (image_crc32) over length bytes of the image from offset,
// read in pieces of at most 64 KiB, so that a length taken from a header
// never sizes a buffer. False when the range does not lie inside the image,
// the piece buffer cannot be had or the reader fails (*crc is then
// meaningless).
bool image_reader_crc(const ImageReader& reader, uint64_t offset, uint64_t length, uint32_t* crc);

// True when a component that image_walk_next yielded with
// IMAGE_WALK_COMPONENT from this walk carries the CRC of its bytes 4
// onwards, read in pieces (image_reader_crc) rather than whole.
bool image_walk_crc_ok(const ImageWalk& walk, const ImageComponent& component);

// The component that starts at the first byte of `bytes`, held in memory;
// `bytes` may run on past it (the rest of an image). On
// IMAGE_WALK_COMPONENT *component and *parts describe it; any other status
// says why it is not usable as it is (END for no bytes at all,
// TRAILING_BYTES for fewer than 24: a component shorter than 24 bytes is
// only known from the walk over the image that holds it, see
// image_component_split). The CRC is not checked here.
ImageWalkStatus image_component_in_memory(std::span<const uint8_t> bytes, ImageComponent* component,
                                          ComponentBytes* parts);

// ---------------------------------------------------------------------------
// Header records of a version-3 component.
//
// Records follow one another from offset 24 of the header up to the header
// length: tag (16 bits), record length (16 bits, counting the whole record),
// then the body. A record whose length is below 4, or that runs past the
// header length, stops the walk with HEADER_RECORD_MALFORMED: such a header
// is malformed as a whole, and its readers reject the component.

enum HeaderRecordStatus {
    HEADER_RECORD_OK,         // *record describes the next record
    HEADER_RECORD_END,        // the records fill the header exactly; there are no more
    HEADER_RECORD_MALFORMED,  // the header is malformed at walk.offset; the walk stays stopped
};

struct HeaderRecord {
    uint32_t offset = 0;              // of the record, from the first byte of the header
    uint16_t tag = 0;
    uint16_t length = 0;              // whole record, as stored
    std::span<const uint8_t> body;    // length - 4 bytes after tag and length
};

struct HeaderRecordWalk {
    std::span<const uint8_t> header;  // the header_length bytes of the header
    uint32_t offset = IMAGE_PROBE_SIZE;
    HeaderRecordStatus status = HEADER_RECORD_OK;
};

// `header` holds exactly the component's header: its first header_length
// bytes (ComponentBytes::header). A header shorter than 24 bytes or longer
// than 65535 is malformed.
HeaderRecordWalk header_records_begin(std::span<const uint8_t> header);
// The next record, or why there is none. On HEADER_RECORD_MALFORMED the
// record's offset is set, and its tag and length when the 4 bytes that hold
// them lie inside the header (length 0 otherwise).
HeaderRecordStatus header_records_next(HeaderRecordWalk* walk, HeaderRecord* record);

// The signature in a signature record (tag HDR_REC_SIGNATURE): a 16-bit
// signature length at record offset 4 (body offset 0), the signature from
// record offset 6. False when the body is shorter than 2 bytes or the
// signature runs past the record.
bool header_record_signature(const HeaderRecord& record, std::span<const uint8_t>* signature);

enum HeaderSignatureStatus {
    HEADER_SIGNATURE_FOUND,      // *signature is the last signature record's signature
    HEADER_SIGNATURE_NONE,       // well-formed records, none of them a signature record
    HEADER_SIGNATURE_MALFORMED,  // the records are malformed, or the last signature record is
};

// The signature of a version-3 header: the last signature record counts.
HeaderSignatureStatus header_find_signature(std::span<const uint8_t> header, std::span<const uint8_t>* signature);
