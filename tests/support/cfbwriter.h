// Compound files of our own making, for tests, the benchmark and the sample drawings: a writer of
// well-formed files (512- or 4096-byte sectors, a mini stream for small streams, DIFAT sectors when
// the FAT outgrows the header) that also says where it put everything, so that a test can patch
// single fields; and a writer of summary information property sets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class CfbWriter {
public:
    // `sectorShift` 9 gives 512-byte sectors (version 3), 12 gives 4096 (version 4).
    explicit CfbWriter(int sectorShift = 9, uint32_t cutoff = 4096);

    // Adds a stream or a storage under `parent` (0 is the root) and gives its entry number.
    // Entries are numbered in the order they are added, the root being 0.
    uint32_t addStream(std::string_view name, std::string data, uint32_t parent = 0);
    uint32_t addStorage(std::string_view name, uint32_t parent = 0);

    // The whole file. Layout: the header, the regular streams one after the other, the mini
    // stream, the mini FAT, the directory, the FAT, the DIFAT sectors; every chain is contiguous.
    std::string finish();

    // Where finish() put things (file offsets), for patches.
    size_t sectorOffset(uint32_t n) const { return (size_t{n} + 1) * ssz_; }
    size_t entryOffset(uint32_t entry) const;
    size_t fatEntryOffset(uint32_t sector) const;
    // The first sector (or mini sector) of an entry's stream.
    uint32_t startOf(uint32_t entry) const { return nodes_[entry].start; }
    uint32_t firstDirSector() const { return dirStart_; }
    uint32_t fatStart() const { return fatStart_; }
    uint32_t difatStart() const { return fatStart_ + fatCount_; }
    uint32_t fatSectorCount() const { return fatCount_; }
    uint32_t difatSectorCount() const { return difatCount_; }
    size_t sectorSize() const { return ssz_; }

private:
    struct Node {
        std::u16string name;
        uint8_t type = 0;
        std::string data;
        std::vector<uint32_t> kids;
        uint32_t left = 0xFFFFFFFF, right = 0xFFFFFFFF, child = 0xFFFFFFFF;
        uint32_t start = 0xFFFFFFFE;
        uint64_t size = 0;
    };
    uint32_t add(std::string_view name, uint8_t type, std::string data, uint32_t parent);
    uint32_t tree(std::vector<uint32_t>& kids, size_t from, size_t to);
    std::string entryBytes(const Node& n) const;

    size_t ssz_;
    int shift_;
    uint32_t cutoff_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> fat_;
    uint32_t dirStart_ = 0, fatStart_ = 0, fatCount_ = 0, difatCount_ = 0;
};

// Patches a little-endian number into `bytes` at `at`.
void put16At(std::string& bytes, size_t at, uint16_t v);
void put32At(std::string& bytes, size_t at, uint32_t v);
void put64At(std::string& bytes, size_t at, uint64_t v);

// A summary information property set stream holding the application name (property 18) and,
// unless `codePage` is 0, a code page property (1). `type` 30 stores `app` as bytes with one zero
// byte after it (counted), or as UTF-16 units when `codePage` is 1200 (length in bytes); 31 stores
// it as UTF-16 units with a zero unit (length in units). With `codePageLast` the code page comes
// after the name in the property table.
std::string summaryInfo(std::string_view app, uint16_t type = 30, uint16_t codePage = 1252, bool codePageLast = false);

// The summary information's format identifier as it is stored.
inline constexpr std::string_view kFmtidSummary{"\xE0\x85\x9F\xF2\xF9\x4F\x68\x10\xAB\x91\x08\x00\x2B\x27\xB3\xD9", 16};
// The document summary information's.
inline constexpr std::string_view kFmtidDocSummary{"\x02\xD5\xCD\xD5\x9C\x2E\x1B\x10\x93\x97\x08\x00\x2B\x2C\xF9\xAE",
                                                   16};

// A sample drawing: the summary information naming `app`, "Contents" of `contentsSize` bytes,
// "DocProperties", and a storage with a stream of its own; `extraStreams` more streams of sizes
// from a few bytes to tens of kilobytes sit under the root beside them.
std::string sampleDrawing(std::string_view app, uint64_t contentsSize, int sectorShift = 9, int extraStreams = 0);

}  // namespace testsupport
