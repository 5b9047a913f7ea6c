// Zip archives held in memory: a writer for the archives we send (drawing uploads, drawing jobs)
// and a reader for the archives we receive (export packages). Deflate comes from zlib; the
// container is ours.
//
// Writer:
//   - Every entry is compressed with Deflate (method 8), at level 0 to 9 (default 6, zlib's usual
//     balance of speed and size; level 0 still writes Deflate, in stored blocks).
//   - Entries may be compressed ahead, on other threads (Compressor), and added in order
//     (addCompressed): the archive is the same byte for byte.
//   - Entries are files only: names are relative paths with "/" between the parts. A name that is
//     empty, ends in "/" (a folder entry), starts with "/", holds a backslash or a zero byte, is
//     not valid UTF-8 or is longer than 65535 bytes is refused with an error, and the archive
//     stays as it was.
//   - No modification time (DOS date and time 0), no extra fields, no data descriptors, no
//     comment. General purpose bit 11 (UTF-8 name) is set when a name is not plain ASCII.
//   - ZIP64 is written only where a classic field cannot hold a value: an entry of 4 GiB or more
//     (its local and central headers carry the ZIP64 extra field), an entry that starts beyond
//     4 GiB (its central header does), more than 65534 entries, or a central directory that starts
//     beyond 4 GiB or is that large (the ZIP64 end records are added). Other archives are plain
//     zip, readable by every reader.
//
// Reader:
//   - `open` finds the end of central directory record (searching back over an archive comment of
//     up to 65535 bytes), follows the ZIP64 end records when the classic fields are saturated,
//     reads the whole central directory and each entry's local header. Everything structural is
//     checked there, before any content is read: bounds, the declared entry count, that every
//     local header agrees with its central record (name, method, and CRC-32 and sizes unless the
//     entry uses a data descriptor), and the size limits below. Split archives are refused.
//   - `entries` lists every entry in central directory order with its name exactly as stored
//     (no conversion from code page 437, "\" left as it is, folder entries included): callers
//     check names before they extract anything.
//   - `read` gives one entry's content for methods 0 (stored) and 8 (Deflate), and fails for
//     encrypted entries and other methods. Inflating never produces more than the declared size
//     (one byte beyond it is an error); the result must have exactly the declared size and
//     CRC-32.
//   - Zip bombs: `Limits` caps the declared uncompressed size of each entry and of all entries
//     together; an archive that declares more is refused by `open`. Since `read` never goes beyond
//     the declared size, memory stays within the limits whatever the compressed data holds.
//
// Errors are plain English sentences without a prefix; callers wrap them ("The export package is
// not a zip: ...").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::zip {

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;
inline constexpr uint16_t kFlagEncrypted = 1 << 0;
inline constexpr uint16_t kFlagDataDescriptor = 1 << 3;
inline constexpr uint16_t kFlagUtf8 = 1 << 11;

// One entry compressed apart from an archive (by a Compressor), for Writer::addCompressed.
struct Compressed {
    std::string name;
    uint32_t crc32 = 0;
    uint64_t size = 0;  // uncompressed
    std::string data;   // raw Deflate
};

// Builds an archive in memory, one whole entry at a time.
class Writer {
public:
    static constexpr int kDefaultLevel = 6;

    // `level` is the Deflate level, 0 (fastest, no compression) to 9 (smallest); `add` refuses
    // every entry when it is outside that range.
    explicit Writer(int level = kDefaultLevel);
    ~Writer();
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;

    // Appends an entry holding `bytes`, compressed with Deflate. On failure nothing is added.
    base::Status add(std::string_view name, std::string_view bytes);
    // Appends an entry compressed beforehand by a Compressor of this writer's level: the archive
    // is byte for byte the one `add` would have made. On failure nothing is added.
    base::Status addCompressed(Compressed entry);
    // Writes the central directory and gives the whole archive. The writer is then finished:
    // further calls of `add` or `finish` fail.
    base::Result<std::string> finish();
    // The number of entries added so far.
    size_t count() const;
    int level() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Compresses entries apart from any archive, so that several threads can compress the entries of
// one archive at once (each with a Compressor of its own) while the writer adds them in order.
// Each entry is a Deflate stream of its own, so the result does not depend on which compressor
// made it.
class Compressor {
public:
    // `level` as for Writer; `compress` refuses every entry when it is outside 0 to 9.
    explicit Compressor(int level = Writer::kDefaultLevel);
    ~Compressor();
    Compressor(Compressor&&) noexcept;
    Compressor& operator=(Compressor&&) noexcept;

    // The entry `name` holding `bytes`; the name is checked as `add` checks it.
    base::Result<Compressed> compress(std::string_view name, std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> s_;
};

struct Entry {
    std::string name;             // exactly as stored
    uint16_t method = 0;          // kStored, kDeflated, or another method that `read` refuses
    uint16_t flags = 0;           // the general purpose bits (kFlagEncrypted, kFlagUtf8, ...)
    uint32_t crc32 = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;            // uncompressed, as declared
    uint64_t offset = 0;          // of the local header
    uint64_t dataOffset = 0;      // of the (compressed) content, after the local header
};

struct Limits {
    uint64_t entrySize = uint64_t{1} << 30;  // declared uncompressed size of one entry: 1 GiB
    uint64_t totalSize = uint64_t{4} << 30;  // declared uncompressed size of all entries: 4 GiB
};

class Reader {
public:
    // Reads the archive's directory; the reader keeps `bytes`.
    static base::Result<Reader> open(std::string bytes, Limits limits = {});

    // Every entry, in central directory order.
    const std::vector<Entry>& entries() const { return entries_; }
    // The archive comment, as stored.
    const std::string& comment() const { return comment_; }

    // The whole content of an entry of this archive.
    base::Result<std::string> read(const Entry& entry) const;

private:
    std::string data_;
    std::vector<Entry> entries_;
    std::string comment_;
    Limits limits_;
    uint64_t directoryStart_ = 0;  // entries' headers and content lie before it
};

}  // namespace base::zip
