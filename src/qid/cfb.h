// Compound files (OLE compound documents, structured storage): a small read-only reader for files
// held whole in memory. It checks the header, builds the sector allocation table (FAT), the
// directory and the mini stream with its own table, lists the streams directly under the root
// storage and copies out one of them by name. It never writes, never looks inside sub-storages and
// does not read property sets itself.
//
// Every failure is a message from the text table; a lower step's error is wrapped by the step
// above it, so a message names the whole path ("Directory: Sector 7 is beyond the end of the
// file ...").
//
// Bounds: values that the file cannot honestly hold are never trusted with memory or time. A
// chain's output is reserved from its declared size only as far as the file (or the mini stream)
// has bytes; the DIFAT loop stops once it has read every sector it will ever read and holds as
// many entries as the FAT needs; the FAT keeps only the entries that a readable sector can look
// up; the directory tree is walked without recursion. None of this changes what a file reads as.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace qid {

inline constexpr std::string_view cfbSig = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFF;
// Sector numbers from this one upward are never readable.
inline constexpr uint32_t kFirstSpecial = 0xFFFFFFFA;

inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;

inline constexpr size_t kHeaderSize = 512;
inline constexpr size_t kEntrySize = 128;

// One directory entry.
struct CfbEntry {
    std::string name;  // UTF-8
    uint8_t typ = 0;   // 0 unused, 1 storage, 2 stream, 5 root storage
    uint32_t start = 0;
    uint64_t size = 0;
    uint32_t left = kNoEntry;
    uint32_t right = kNoEntry;
    uint32_t child = kNoEntry;
};

// An opened compound file. It borrows the file's bytes: they must stay alive and unchanged as long
// as the Cfb is used. Built and read by one thread.
struct Cfb {
    std::string_view d;   // the whole file
    int64_t ssz = 0;      // sector size: 512 or 4096
    int64_t mssz = 0;     // mini sector size: 64
    uint64_t cutoff = 0;  // streams smaller than this live in the mini stream
    std::vector<uint32_t> fat;
    std::vector<uint32_t> minifat;
    std::string ministream;
    std::vector<CfbEntry> entries;  // every directory entry in directory order, unused ones too

    // The stream `name` (matched without regard to case) directly under the root: a fresh copy of
    // exactly its size. Fails with cfb_stream_count when there is no such stream or more than one.
    base::Result<std::string> stream(std::string_view name) const;
    // The root's direct children in tree order.
    base::Result<std::vector<CfbEntry>> rootChildren() const;

    // Regular sector n, a view of the file.
    base::Result<std::string_view> sector(uint32_t n) const;
    // Mini sector n, a view of the mini stream.
    base::Result<std::string_view> miniSector(uint32_t n) const;
    // A stream's bytes: from the mini stream when `size` is below the cutoff, else from regular
    // sectors. A stream may end in the short last sector of the file or of the mini stream.
    base::Result<std::string> chain(uint32_t start, uint64_t size) const;
    base::Result<std::string> miniChain(uint32_t start, uint64_t size) const;

private:
    friend base::Result<Cfb> openCFB(std::string_view d);
    // Made once when the file is opened: the root's children in tree order (entry numbers), or why
    // the tree cannot be walked; and the streams among them by lower-case name.
    base::Result<std::vector<uint32_t>> kids_;
    std::unordered_map<std::string, std::vector<uint32_t>> streamsByName_;
};

base::Result<Cfb> openCFB(std::string_view d);

using SectorReader = std::function<base::Result<std::string_view>(uint32_t)>;

// Follows a sector chain from `start` through `table`, reading each sector with `read`. With a
// size, exactly that many bytes (0: empty, `start` not looked at); without one (nullopt), the whole
// chain up to its end marker. `available` is the most bytes the reader can give (the file's or the
// mini stream's length): the output is never reserved beyond it.
//
// Some writers leave the last sector of a file (or of the mini stream) short. When `read` refuses a
// sector, `partial` (if given) may give the part of it that is there; a stream of known size takes
// it as its last piece when those bytes complete it, and otherwise fails as `read` did.
base::Result<std::string> walkChain(uint32_t start, std::optional<uint64_t> size, std::span<const uint32_t> table,
                                    int64_t sectorSize, const SectorReader& read, uint64_t available,
                                    const SectorReader& partial = {});

}  // namespace qid
