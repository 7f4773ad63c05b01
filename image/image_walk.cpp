/*
 * Walks an image, a plain sequence of components, through an ImageReader that hides whether the
 * bytes come from a stdio file, from memory or from another read_at function, and bounds every
 * read by the reader's size. image_walk_begin starts a walk and image_walk_next yields each
 * component's first 24 bytes, parsed lengths and offset, advancing past the whole component; a
 * status other than IMAGE_WALK_COMPONENT sticks, so later calls return it unchanged.
 * image_walk_load, image_walk_read and image_walk_crc_ok then reach a yielded component's bytes,
 * and recheck its lengths against the reader first. The header record functions walk the
 * tag-length records inside one component's header and pick out its signature.
 */
#include "image/image_walk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

bool file_read_at(const ImageReader& reader, uint64_t offset, uint8_t* dest, size_t length) {
    if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(reader.file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    size_t got = 0;
    // fread may return fewer bytes than asked; the loop adds what came and asks again for the rest
    // from where it stopped.
    while (got < length) {
        got += fread(dest + got, 1, length - got, reader.file);
        if (got < length) {
            // A Ctrl-C (no SA_RESTART) interrupts the read without ending
            // the file: read on. The end of the file or an error ends it.
            if (!ferror(reader.file) || errno != EINTR) {
                return false;
            }
            clearerr(reader.file);
        }
    }
    return true;
}

bool memory_read_at(const ImageReader& reader, uint64_t offset, uint8_t* dest, size_t length) {
    if (length != 0) {
        memcpy(dest, reader.bytes + offset, length);
    }
    return true;
}

// Every read goes through here: nothing beyond the image's size is asked for.
bool reader_read(const ImageReader& reader, uint64_t offset, uint8_t* dest, size_t length) {
    // Written as length > size - offset after offset <= size is known, so offset + length cannot
    // wrap.
    if (reader.read_at == nullptr || offset > reader.size || length > reader.size - offset) {
        return false;
    }
    return reader.read_at(reader, offset, dest, length);
}

}  // namespace

FILE* image_file_open(const char* path) {
    UniqueFd fd(platform_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        // A directory or device is refused with errno set, so callers can tell these cases from a
        // failed open.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // A regular file's reads do not wait anyway; the stream reads plainly.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd.get(), "rb");
    if (file != nullptr) {
        // The stream now owns the descriptor; on every earlier return UniqueFd is left holding it.
        fd.release();
    }
    return file;
}

ImageReader image_reader_file(FILE* file) {
    ImageReader reader;
    // On a failed seek the reader is returned as default-constructed, and image_walk_begin turns a
    // reader without read_at into IMAGE_WALK_READ_FAILED.
    if (file == nullptr || fseeko(file, 0, SEEK_END) != 0) {
        return reader;
    }
    // The file's size is taken once here; every later read is bounded by it, not by the end of the
    // file at read time.
    off_t end = ftello(file);
    if (end < 0) {
        return reader;
    }
    reader.read_at = file_read_at;
    reader.size = static_cast<uint64_t>(end);
    reader.file = file;
    return reader;
}

ImageReader image_reader_memory(std::span<const uint8_t> bytes) {
    ImageReader reader;
    reader.read_at = memory_read_at;
    reader.size = bytes.size();
    reader.bytes = bytes.data();
    return reader;
}

ImageWalk image_walk_begin(const ImageReader& reader) {
    ImageWalk walk;
    walk.reader = reader;
    walk.status = reader.read_at == nullptr ? IMAGE_WALK_READ_FAILED : IMAGE_WALK_COMPONENT;
    return walk;
}

ImageWalkStatus image_walk_next(ImageWalk* walk, ImageComponent* component) {
    *component = ImageComponent{};
    component->offset = walk->next;
    if (walk->status != IMAGE_WALK_COMPONENT) {
        return walk->status;
    }
    // next never passes size, because it only advances by a total already checked against
    // remaining. Example: size 100, a version-1 header with len 60 gives total 76, next becomes
    // 76; the following call sees 24 bytes, enough to probe; with 10 left it would stop with
    // IMAGE_WALK_TRAILING_BYTES.
    const uint64_t remaining = walk->reader.size - walk->next;
    if (remaining == 0) {
        return walk->status = IMAGE_WALK_END;
    }
    if (remaining < IMAGE_PROBE_SIZE) {
        return walk->status = IMAGE_WALK_TRAILING_BYTES;
    }
    if (!reader_read(walk->reader, walk->next, component->head, IMAGE_PROBE_SIZE)) {
        return walk->status = IMAGE_WALK_READ_FAILED;
    }
    // The raw 24 bytes, the decoded head and the parsed lengths are all filled in before the
    // sanity check, so a caller can report on a malformed component too.
    component->header = image_header_decode(component->head);
    component->parsed = parse_image_header(component->head);
    component->type = image_type(component->parsed.magic);
    if (!parsed_header_is_sane(component->parsed)) {
        return walk->status = IMAGE_WALK_MALFORMED;
    }
    // Sane: the total fits in 32 bits and is at least 16 bytes.
    const uint64_t total = parsed_header_total(component->parsed);
    component->total_length = static_cast<uint32_t>(total);
    if (total > remaining) {
        return walk->status = IMAGE_WALK_TRUNCATED;
    }
    walk->next += total;
    return IMAGE_WALK_COMPONENT;
}

namespace {

// The component's own lengths, checked again so that a component record
// that did not come from the walk cannot lead outside the image.
bool component_inside(const ImageWalk& walk, const ImageComponent& component) {
    return parsed_header_is_sane(component.parsed) &&
           parsed_header_total(component.parsed) == component.total_length && component.offset <= walk.reader.size &&
           component.total_length <= walk.reader.size - component.offset;
}

ComponentBytes split_component(std::span<const uint8_t> whole, const ParsedHeader& parsed) {
    ComponentBytes parts;
    parts.whole = whole;
    // Callers have checked the header as sane, which keeps header_length within whole's size, so
    // first and subspan stay in range.
    parts.header = whole.first(parsed.header_length);
    parts.payload = whole.subspan(parsed.header_length);
    return parts;
}

}  // namespace

ImageLoadStatus image_walk_load(const ImageWalk& walk, const ImageComponent& component, LoadedComponent* loaded) {
    *loaded = LoadedComponent{};
    if (!component_inside(walk, component)) {
        return IMAGE_LOAD_READ_FAILED;
    }
    const size_t total = component.total_length;
    ByteBuffer buffer = make_byte_buffer(total);
    if (!buffer) {
        return IMAGE_LOAD_NO_MEMORY;
    }
    if (!reader_read(walk.reader, component.offset, buffer.get(), total)) {
        return IMAGE_LOAD_READ_FAILED;
    }
    std::span<const uint8_t> whole(buffer.get(), total);
    // The CRC is checked on the bytes as read into the buffer, so the payload handed out is the
    // one that was checked.
    if (!image_component_crc_ok(whole)) {
        return IMAGE_LOAD_CRC_MISMATCH;
    }
    // The spans are taken from buffer before it moves into loaded, which then holds the memory
    // they point into.
    loaded->bytes = split_component(whole, component.parsed);
    loaded->buffer = std::move(buffer);
    return IMAGE_LOAD_OK;
}

bool image_component_split(const ImageComponent& component, std::span<const uint8_t> whole, ComponentBytes* parts) {
    *parts = ComponentBytes{};
    if (!parsed_header_is_sane(component.parsed) || parsed_header_total(component.parsed) != component.total_length ||
        whole.size() != component.total_length) {
        return false;
    }
    // A version-1 component can be as short as 16 bytes, shorter than the 24 bytes kept in head,
    // so only the bytes whole has are compared.
    const size_t own = whole.size() < IMAGE_PROBE_SIZE ? whole.size() : IMAGE_PROBE_SIZE;
    if (memcmp(whole.data(), component.head, own) != 0) {
        return false;
    }
    *parts = split_component(whole, component.parsed);
    return true;
}

bool image_walk_read(const ImageWalk& walk, const ImageComponent& component, uint64_t at, uint8_t* dest,
                     size_t length) {
    // at and length are checked against the component, then the read is made relative to its
    // offset, so it cannot reach a neighbouring component.
    if (!component_inside(walk, component) || at > component.total_length ||
        length > component.total_length - at) {
        return false;
    }
    return reader_read(walk.reader, component.offset + at, dest, length);
}

bool image_reader_crc(const ImageReader& reader, uint64_t offset, uint64_t length, uint32_t* crc) {
    if (offset > reader.size || length > reader.size - offset) {
        return false;
    }
    // Reads the range in pieces of 64 KiB through one buffer, feeding each into the running CRC;
    // 150000 bytes go as 65536, 65536 and 18928. The value in *crc is the starting register, so
    // the caller seeds it.
    constexpr size_t kPiece = 0x10000;
    ByteBuffer piece = make_byte_buffer(length < kPiece ? static_cast<size_t>(length) : kPiece);
    if (!piece) {
        return false;
    }
    while (length > 0) {
        const size_t n = length < kPiece ? static_cast<size_t>(length) : kPiece;
        if (!reader_read(reader, offset, piece.get(), n)) {
            return false;
        }
        *crc = image_crc32(piece.get(), n, *crc);
        offset += n;
        length -= n;
    }
    return true;
}

bool image_walk_crc_ok(const ImageWalk& walk, const ImageComponent& component) {
    if (!component_inside(walk, component) || component.total_length < 4) {
        return false;
    }
    uint32_t crc = 0xFFFFFFFFu;
    // The CRC covers the component from byte 4 to its end, leaving out the stored CRC field, and
    // is compared with the decoded head's crc.
    return image_reader_crc(walk.reader, component.offset + 4, component.total_length - 4, &crc) &&
           crc == component.header.crc;
}

ImageWalkStatus image_component_in_memory(std::span<const uint8_t> bytes, ImageComponent* component,
                                          ComponentBytes* parts) {
    *parts = ComponentBytes{};
    ImageWalk walk = image_walk_begin(image_reader_memory(bytes));
    ImageWalkStatus status = image_walk_next(&walk, component);
    if (status == IMAGE_WALK_COMPONENT) {
        *parts = split_component(bytes.first(component->total_length), component->parsed);
    }
    return status;
}

HeaderRecordWalk header_records_begin(std::span<const uint8_t> header) {
    HeaderRecordWalk walk;
    walk.header = header;
    // A header shorter than the 24-byte probe, or longer than a 16-bit length can describe, makes
    // every call to header_records_next return HEADER_RECORD_MALFORMED.
    if (header.size() < IMAGE_PROBE_SIZE || header.size() > 0xFFFF) {
        walk.status = HEADER_RECORD_MALFORMED;
    }
    return walk;
}

HeaderRecordStatus header_records_next(HeaderRecordWalk* walk, HeaderRecord* record) {
    *record = HeaderRecord{};
    record->offset = walk->offset;
    if (walk->status != HEADER_RECORD_OK) {
        return walk->status;
    }
    const size_t remaining = walk->header.size() - walk->offset;
    if (remaining == 0) {
        return walk->status = HEADER_RECORD_END;
    }
    if (remaining < 4) {
        return walk->status = HEADER_RECORD_MALFORMED;
    }
    const uint8_t* at = walk->header.data() + walk->offset;
    record->tag = be16_get(at);
    record->length = be16_get(at + 2);
    // A record's length counts its 4-byte tag and length fields too. Example: 10 bytes remain and
    // length is 6, so the body is 2 bytes and 4 bytes remain for the next record.
    if (record->length < 4 || record->length > remaining) {
        return walk->status = HEADER_RECORD_MALFORMED;
    }
    record->body = walk->header.subspan(walk->offset + 4, record->length - 4u);
    walk->offset += record->length;
    return HEADER_RECORD_OK;
}

bool header_record_signature(const HeaderRecord& record, std::span<const uint8_t>* signature) {
    if (record.body.size() < 2) {
        return false;
    }
    const size_t length = be16_get(record.body.data());
    // The body holds a 2-byte signature length, then the signature; bytes after it in the body are
    // ignored.
    if (length > record.body.size() - 2) {
        return false;
    }
    *signature = record.body.subspan(2, length);
    return true;
}

HeaderSignatureStatus header_find_signature(std::span<const uint8_t> header, std::span<const uint8_t>* signature) {
    HeaderRecordWalk walk = header_records_begin(header);
    HeaderRecord record;
    HeaderRecord last_signature;
    bool found = false;
    HeaderRecordStatus status;
    // Every record is walked, so the last signature record wins, and a malformed record anywhere
    // makes the whole result HEADER_SIGNATURE_MALFORMED even after a signature was found.
    while ((status = header_records_next(&walk, &record)) == HEADER_RECORD_OK) {
        if (record.tag == HDR_REC_SIGNATURE) {
            last_signature = record;
            found = true;
        }
    }
    if (status == HEADER_RECORD_MALFORMED) {
        return HEADER_SIGNATURE_MALFORMED;
    }
    if (!found) {
        return HEADER_SIGNATURE_NONE;
    }
    return header_record_signature(last_signature, signature) ? HEADER_SIGNATURE_FOUND : HEADER_SIGNATURE_MALFORMED;
}
