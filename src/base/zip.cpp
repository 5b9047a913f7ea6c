#include "base/zip.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/le.h"
#include "base/utf8.h"

namespace base::zip {

using base::fail;
using base::format;
using base::Result;
using base::Status;

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;

constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kLocator64Size = 20;
constexpr size_t kMaxComment = 0xFFFF;

constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint32_t kMax32 = 0xFFFFFFFF;

constexpr uint16_t kVersionDeflate = 20;  // 2.0: Deflate
constexpr uint16_t kVersionZip64 = 45;    // 4.5: ZIP64 fields

// Encryption in any of its forms: traditional or strong, or a masked local header.
constexpr uint16_t kFlagsEncryption = kFlagEncrypted | (1 << 6) | (1 << 13);

// zlib counts its buffers in 32 bits: bigger inputs and outputs go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

using base::le::get16;
using base::le::get32;
using base::le::get64;
using base::le::put16;
using base::le::put32;
using base::le::put64;

uint32_t crcOf(std::string_view s) {
    uLong crc = crc32(0, Z_NULL, 0);
    for (size_t at = 0; at < s.size(); at += kChunk) {
        size_t n = std::min(s.size() - at, kChunk);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(s.data() + at), static_cast<uInt>(n));
    }
    return static_cast<uint32_t>(crc);
}

Status checkName(std::string_view name) {
    if (name.empty()) return fail("a zip entry needs a name");
    if (name.size() > kMax16)
        return fail(format("a zip entry name of %d bytes is too long (65535 at most)", name.size()));
    if (name.back() == '/') return fail(format("zip entry name %q ends in \"/\": folders are not stored", name));
    if (name.front() == '/') return fail(format("zip entry name %q starts with \"/\": names are relative", name));
    if (name.find('\\') != std::string_view::npos)
        return fail(format("zip entry name %q holds a backslash: its parts must be separated by \"/\"", name));
    if (name.find('\0') != std::string_view::npos) return fail(format("zip entry name %q holds a zero byte", name));
    if (!base::utf8::valid(name)) return fail(format("zip entry name %q is not valid UTF-8", name));
    return {};
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The fields of the ZIP64 extra field (id 1) of a header, in the order they are stored.
class Zip64Fields {
public:
    explicit Zip64Fields(std::string_view extra) {
        // Extra fields are (id, size, data) triples; a damaged tail is ignored, as other readers do.
        size_t at = 0;
        while (extra.size() - at >= 4) {
            uint16_t id = get16(extra, at);
            size_t size = get16(extra, at + 2);
            at += 4;
            if (size > extra.size() - at) break;
            if (id == kZip64ExtraId) {
                data_ = extra.substr(at, size);
                return;
            }
            at += size;
        }
    }
    // Replaces `value` by the next 8-byte field when it holds the saturated `marker`; false when the
    // extra field does not hold that many.
    bool take(uint64_t& value, uint64_t marker) {
        if (value != marker) return true;
        if (data_.size() - next_ < 8) return false;
        value = get64(data_, next_);
        next_ += 8;
        return true;
    }
    bool takeDisk(uint32_t& disk) {
        if (disk != kMax16) return true;
        if (data_.size() - next_ < 4) return false;
        disk = get32(data_, next_);
        next_ += 4;
        return true;
    }

private:
    std::string_view data_;
    size_t next_ = 0;
};

// A zlib stream, ended on every way out.
template <auto End>
struct ZStream {
    z_stream z{};
    bool ready = false;
    ZStream() = default;
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    ~ZStream() {
        if (ready) End(&z);
    }
};
using DeflateStream = ZStream<deflateEnd>;
using InflateStream = ZStream<inflateEnd>;

// Gives zlib the next piece of `in` once it has used up the one before; `fed` counts the bytes given.
void feed(z_stream& z, std::string_view in, size_t& fed) {
    if (z.avail_in != 0 || fed >= in.size()) return;
    size_t n = std::min(in.size() - fed, kChunk);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
    z.avail_in = static_cast<uInt>(n);
    fed += n;
}

std::string zlibText(const z_stream& z, int rc) {
    if (z.msg) return z.msg;
    return format("zlib error %d", rc);
}

// Raw Deflate of the whole input.
Result<std::string> deflateAll(DeflateStream& d, int level, std::string_view in) {
    z_stream& z = d.z;
    if (!d.ready) {
        int rc = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return fail(format("starting Deflate failed: %s", zlibText(z, rc)));
        d.ready = true;
    } else {
        deflateReset(&z);
    }

    std::string out(std::min(in.size() / 4, size_t{64} << 20) + 1024, '\0');
    size_t fed = 0, produced = 0;
    for (;;) {
        feed(z, in, fed);
        if (produced == out.size()) out.resize(out.size() + std::min(out.size(), kChunk));
        size_t room = std::min(out.size() - produced, kChunk);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(room);
        int rc = deflate(&z, fed == in.size() && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(format("Deflate failed: %s", zlibText(z, rc)));
    }
    out.resize(produced);
    return out;
}

// Raw Inflate of `in`, which must give exactly `size` bytes and use all of `in`. Never produces
// more than `size` bytes: one more is an error.
Result<std::string> inflateAll(std::string_view in, uint64_t size, std::string_view name) {
    InflateStream s;
    z_stream& z = s.z;
    int rc = inflateInit2(&z, -MAX_WBITS);
    if (rc != Z_OK) return fail(format("starting Inflate failed: %s", zlibText(z, rc)));
    s.ready = true;

    std::string out;
    size_t fed = 0, produced = 0;
    for (;;) {
        feed(z, in, fed);
        // With all declared bytes made, one byte of room shows whether the data holds more.
        unsigned char probe = 0;
        bool probing = false;
        if (produced == out.size()) {
            if (out.size() < size) {
                out.resize(static_cast<size_t>(std::min<uint64_t>(size, std::max<size_t>(out.size() * 2, 65536))));
            } else {
                probing = true;
            }
        }
        size_t room = probing ? 1 : std::min(out.size() - produced, kChunk);
        z.next_out = probing ? &probe : reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(room);
        rc = inflate(&z, Z_NO_FLUSH);
        size_t made = room - z.avail_out;
        if (probing && made > 0)
            return fail(format("zip entry %q holds more than the %d bytes it declares", name, size));
        produced += made;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            if (fed < in.size()) continue;
            return fail(format("the compressed data of zip entry %q is truncated", name));
        }
        if (rc == Z_MEM_ERROR) return fail(format("out of memory while inflating zip entry %q", name));
        return fail(format("the compressed data of zip entry %q is damaged: %s", name, zlibText(z, rc)));
    }
    size_t used = fed - z.avail_in;
    if (used != in.size())
        return fail(format("the compressed data of zip entry %q ends after %d of its %d bytes", name, used, in.size()));
    if (produced != size) return fail(format("zip entry %q holds %d bytes, but declares %d", name, produced, size));
    out.resize(produced);
    return out;
}

// What the headers of a written entry say about it.
struct Stored {
    std::string_view name;
    uint16_t flags;
    uint32_t crc;
    uint64_t size, compressed, offset;

    bool bigSizes() const { return size >= kMax32 || compressed >= kMax32; }
    bool bigOffset() const { return offset >= kMax32; }
};

// The local header carries both sizes in its ZIP64 field when either is too big.
std::string localHeader(const Stored& e) {
    const bool big = e.bigSizes();
    std::string header;
    put32(header, kLocalSig);
    put16(header, big ? kVersionZip64 : kVersionDeflate);
    put16(header, e.flags);
    put16(header, kDeflated);
    put32(header, 0);  // DOS time and date: none
    put32(header, e.crc);
    put32(header, big ? kMax32 : static_cast<uint32_t>(e.compressed));
    put32(header, big ? kMax32 : static_cast<uint32_t>(e.size));
    put16(header, static_cast<uint16_t>(e.name.size()));
    put16(header, big ? 20 : 0);
    header += e.name;
    if (big) {
        put16(header, kZip64ExtraId);
        put16(header, 16);
        put64(header, e.size);
        put64(header, e.compressed);
    }
    return header;
}

// The central record carries in its ZIP64 field just the values that do not fit.
std::string centralRecord(const Stored& e) {
    const uint16_t version = e.bigSizes() || e.bigOffset() ? kVersionZip64 : kVersionDeflate;
    std::string extra;
    if (e.size >= kMax32) put64(extra, e.size);
    if (e.compressed >= kMax32) put64(extra, e.compressed);
    if (e.bigOffset()) put64(extra, e.offset);
    std::string record;
    put32(record, kCentralSig);
    put16(record, version);  // made by: MS-DOS host, so no Unix permissions are implied
    put16(record, version);  // needed to extract
    put16(record, e.flags);
    put16(record, kDeflated);
    put32(record, 0);
    put32(record, e.crc);
    put32(record, e.compressed >= kMax32 ? kMax32 : static_cast<uint32_t>(e.compressed));
    put32(record, e.size >= kMax32 ? kMax32 : static_cast<uint32_t>(e.size));
    put16(record, static_cast<uint16_t>(e.name.size()));
    put16(record, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
    put16(record, 0);  // comment
    put16(record, 0);  // disk
    put16(record, 0);  // internal attributes
    put32(record, 0);  // external attributes
    put32(record, e.bigOffset() ? kMax32 : static_cast<uint32_t>(e.offset));
    record += e.name;
    if (!extra.empty()) {
        put16(record, kZip64ExtraId);
        put16(record, static_cast<uint16_t>(extra.size()));
        record += extra;
    }
    return record;
}

}  // namespace

// ---- Writer ----

struct Compressor::State {
    int level = Writer::kDefaultLevel;
    DeflateStream deflate;
};

Compressor::Compressor(int level) : s_(std::make_unique<State>()) {
    s_->level = level;
}
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

Result<Compressed> Compressor::compress(std::string_view name, std::string_view bytes) {
    if (!s_) return fail("the zip compressor was moved away");
    if (s_->level < 0 || s_->level > 9) return fail(format("zip compression level %d is outside 0 to 9", s_->level));
    TRY(checkName(name));
    std::string packed = TRY(deflateAll(s_->deflate, s_->level, bytes));
    return Compressed{std::string(name), crcOf(bytes), bytes.size(), std::move(packed)};
}

struct Writer::State {
    int level = kDefaultLevel;
    std::string data;       // local headers and content
    std::string directory;  // central directory records
    size_t count = 0;
    bool finished = false;
    Compressor compressor;
};

Writer::Writer(int level) : s_(std::make_unique<State>()) {
    s_->level = level;
    s_->compressor = Compressor(level);
}
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

size_t Writer::count() const { return s_ ? s_->count : 0; }
int Writer::level() const {
    return s_ ? s_->level : kDefaultLevel;
}

Status Writer::add(std::string_view name, std::string_view bytes) {
    if (!s_ || s_->finished) return fail("the zip archive is already finished");
    return addCompressed(TRY(s_->compressor.compress(name, bytes)));
}

Status Writer::addCompressed(Compressed entry) {
    if (!s_ || s_->finished) return fail("the zip archive is already finished");
    State& s = *s_;
    TRY(checkName(entry.name));
    const Stored e{entry.name,        isAscii(entry.name) ? uint16_t{0} : kFlagUtf8,
                   entry.crc32,       entry.size,
                   entry.data.size(), s.data.size()};
    s.data += localHeader(e);
    s.data += entry.data;
    s.directory += centralRecord(e);
    ++s.count;
    return {};
}

Result<std::string> Writer::finish() {
    if (!s_ || s_->finished) return fail("the zip archive is already finished");
    State& s = *s_;
    s.finished = true;
    const uint64_t start = s.data.size(), length = s.directory.size(), count = s.count;
    s.data += s.directory;
    s.directory = std::string();

    if (count >= kMax16 || start >= kMax32 || length >= kMax32) {
        const uint64_t end64 = s.data.size();
        put32(s.data, kEnd64Sig);
        put64(s.data, kEnd64Size - 12);  // the size of the rest of this record
        put16(s.data, kVersionZip64);
        put16(s.data, kVersionZip64);
        put32(s.data, 0);  // this disk
        put32(s.data, 0);  // the directory's disk
        put64(s.data, count);
        put64(s.data, count);
        put64(s.data, length);
        put64(s.data, start);
        put32(s.data, kLocator64Sig);
        put32(s.data, 0);  // the disk of the ZIP64 end record
        put64(s.data, end64);
        put32(s.data, 1);  // disks in all
    }
    put32(s.data, kEndSig);
    put16(s.data, 0);
    put16(s.data, 0);
    put16(s.data, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
    put16(s.data, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
    put32(s.data, static_cast<uint32_t>(std::min<uint64_t>(length, kMax32)));
    put32(s.data, static_cast<uint32_t>(std::min<uint64_t>(start, kMax32)));
    put16(s.data, 0);  // comment
    return std::move(s.data);
}

// ---- Reader ----

namespace {

// Where the central directory lies, as the end records say.
struct Directory {
    uint64_t start = 0, length = 0, count = 0;
};

// The place of the end of central directory record: the last signature whose comment fits in
// what follows it.
Result<uint64_t> findEndRecord(std::string_view d) {
    const uint64_t total = d.size();
    if (total >= kEndSize) {
        const uint64_t lowest = total - kEndSize - std::min<uint64_t>(total - kEndSize, kMaxComment);
        for (uint64_t at = total - kEndSize + 1; at-- > lowest;)
            if (get32(d, at) == kEndSig && get16(d, at + 20) <= total - at - kEndSize) return at;
    }
    return fail("no end of central directory record: not a zip archive, or a truncated one");
}

// The directory as the end record at `end` gives it; saturated fields send us to the ZIP64 end
// record, when its locator is there.
Result<Directory> readEndRecords(std::string_view d, uint64_t end) {
    uint32_t disk = get16(d, end + 4), directoryDisk = get16(d, end + 6);
    uint64_t onDisk = get16(d, end + 8);
    Directory dir{.start = get32(d, end + 16), .length = get32(d, end + 12), .count = get16(d, end + 10)};
    uint64_t directoryEnd = end;
    const bool saturated = disk == kMax16 || directoryDisk == kMax16 || onDisk == kMax16 || dir.count == kMax16 ||
                           dir.length == kMax32 || dir.start == kMax32;
    if (saturated && end >= kLocator64Size && get32(d, end - kLocator64Size) == kLocator64Sig) {
        const uint64_t locator = end - kLocator64Size;
        const uint64_t end64 = get64(d, locator + 8);
        if (end64 > locator || locator - end64 < kEnd64Size || get32(d, end64) != kEnd64Sig)
            return fail("the ZIP64 end of central directory record is missing or damaged");
        disk = get32(d, end64 + 16);
        directoryDisk = get32(d, end64 + 20);
        onDisk = get64(d, end64 + 24);
        dir.count = get64(d, end64 + 32);
        dir.length = get64(d, end64 + 40);
        dir.start = get64(d, end64 + 48);
        directoryEnd = end64;
    }
    if (disk != 0 || directoryDisk != 0 || onDisk != dir.count)
        return fail("the zip archive is split over several disks, which is not supported");
    if (dir.start > directoryEnd || dir.length > directoryEnd - dir.start)
        return fail(format("the central directory is out of bounds: %d bytes at offset %d, but its end record is at "
                           "offset %d",
                           dir.length, dir.start, directoryEnd));
    return dir;
}

// The entries of the central directory, record by record.
Result<std::vector<Entry>> readDirectory(std::string_view d, const Directory& dir) {
    std::vector<Entry> entries;
    const uint64_t stop = dir.start + dir.length;
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(dir.count, dir.length / kCentralSize)));
    for (uint64_t at = dir.start; at < stop;) {
        const size_t number = entries.size() + 1;
        if (stop - at < kCentralSize || get32(d, at) != kCentralSig)
            return fail(format("central directory record %d is damaged (at offset %d)", number, at));
        const uint64_t nameLength = get16(d, at + 28), extraLength = get16(d, at + 30);
        const uint64_t commentLength = get16(d, at + 32);
        if (kCentralSize + nameLength + extraLength + commentLength > stop - at)
            return fail(format("central directory record %d runs past the end of the directory", number));
        Entry e;
        e.flags = get16(d, at + 8);
        e.method = get16(d, at + 10);
        e.crc32 = get32(d, at + 16);
        e.compressedSize = get32(d, at + 20);
        e.size = get32(d, at + 24);
        e.offset = get32(d, at + 42);
        uint32_t entryDisk = get16(d, at + 34);
        e.name = std::string(d.substr(at + kCentralSize, nameLength));
        Zip64Fields zip64(d.substr(at + kCentralSize + nameLength, extraLength));
        if (!zip64.take(e.size, kMax32) || !zip64.take(e.compressedSize, kMax32) || !zip64.take(e.offset, kMax32) ||
            !zip64.takeDisk(entryDisk))
            return fail(format("zip entry %q lacks the ZIP64 fields its central directory record calls for", e.name));
        if (entryDisk != 0) return fail("the zip archive is split over several disks, which is not supported");
        entries.push_back(std::move(e));
        at += kCentralSize + nameLength + extraLength + commentLength;
    }
    if (entries.size() != dir.count)
        return fail(format("the end record declares %d entries, but the central directory holds %d", dir.count,
                           entries.size()));
    return entries;
}

// Limits on what the entries declare, before anything is inflated.
Status checkSizes(const std::vector<Entry>& entries, const Limits& limits) {
    uint64_t declared = 0;
    for (const Entry& e : entries) {
        if (e.size > limits.entrySize)
            return fail(format("zip entry %q declares %d bytes, more than the limit of %d", e.name, e.size,
                               limits.entrySize));
        if (e.size > limits.totalSize - declared)
            return fail(format("the zip entries declare more than the limit of %d bytes in all", limits.totalSize));
        declared += e.size;
    }
    return {};
}

// The entry's local header must lie where its record says, before the directory at `start`, and
// agree with the record; sets where the entry's content starts.
Status checkLocalHeader(std::string_view d, uint64_t start, Entry& e) {
    if (e.offset > start || start - e.offset < kLocalSize || get32(d, e.offset) != kLocalSig)
        return fail(format("zip entry %q has no local header at offset %d", e.name, e.offset));
    const uint64_t nameLength = get16(d, e.offset + 26), extraLength = get16(d, e.offset + 28);
    const uint64_t data = e.offset + kLocalSize + nameLength + extraLength;
    if (data > start) return fail(format("the local header of zip entry %q runs into the central directory", e.name));
    const std::string_view localName = d.substr(e.offset + kLocalSize, nameLength);
    if (localName != e.name) return fail(format("zip entry %q is named %q in its local header", e.name, localName));
    const uint16_t method = get16(d, e.offset + 8);
    if (method != e.method)
        return fail(format("zip entry %q: its local header says method %d, its central record %d", e.name, method,
                           e.method));
    if (!(e.flags & kFlagDataDescriptor)) {
        // Without a data descriptor the local header repeats CRC-32 and sizes (a saturated size
        // stands for its ZIP64 field).
        const uint32_t crc = get32(d, e.offset + 14);
        const uint32_t compressed = get32(d, e.offset + 18), size = get32(d, e.offset + 22);
        if (crc != e.crc32)
            return fail(format("zip entry %q: its local header says CRC-32 0x%08x, its central record 0x%08x", e.name,
                               crc, e.crc32));
        if ((compressed != kMax32 && compressed != e.compressedSize) || (size != kMax32 && size != e.size))
            return fail(
                format("zip entry %q: its local header and its central record disagree about its sizes", e.name));
    }
    if (e.compressedSize > start - data)
        return fail(format("the %d compressed bytes of zip entry %q run into the central directory", e.compressedSize,
                           e.name));
    e.dataOffset = data;
    return {};
}

}  // namespace

Result<Reader> Reader::open(std::string bytes, Limits limits) {
    Reader r;
    r.data_ = std::move(bytes);
    r.limits_ = limits;
    const std::string_view d = r.data_;
    const uint64_t end = TRY(findEndRecord(d));
    r.comment_ = std::string(d.substr(end + kEndSize, get16(d, end + 20)));
    const Directory dir = TRY(readEndRecords(d, end));
    r.directoryStart_ = dir.start;
    r.entries_ = TRY(readDirectory(d, dir));
    TRY(checkSizes(r.entries_, limits));
    for (Entry& e : r.entries_) TRY(checkLocalHeader(d, dir.start, e));
    return r;
}

Result<std::string> Reader::read(const Entry& e) const {
    if (e.flags & kFlagsEncryption) return fail(format("zip entry %q is encrypted, which is not supported", e.name));
    if (e.method != kStored && e.method != kDeflated)
        return fail(format("zip entry %q uses compression method %d; only stored (0) and Deflate (8) are supported",
                           e.name, e.method));
    if (e.size > limits_.entrySize)
        return fail(format("zip entry %q declares %d bytes, more than the limit of %d", e.name, e.size,
                           limits_.entrySize));
    if (e.dataOffset > directoryStart_ || e.compressedSize > directoryStart_ - e.dataOffset)
        return fail(format("zip entry %q lies outside the archive", e.name));
    const std::string_view packed = std::string_view(data_).substr(e.dataOffset, e.compressedSize);

    std::string content;
    if (e.method == kStored) {
        if (e.compressedSize != e.size)
            return fail(format("zip entry %q is stored, but its compressed size %d differs from its size %d", e.name,
                               e.compressedSize, e.size));
        content = std::string(packed);
    } else {
        content = TRY(inflateAll(packed, e.size, e.name));
    }
    if (uint32_t crc = crcOf(content); crc != e.crc32)
        return fail(format("zip entry %q is damaged: its CRC-32 is 0x%08x, but 0x%08x is declared", e.name, crc,
                           e.crc32));
    return content;
}

}  // namespace base::zip
