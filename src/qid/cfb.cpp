#include "qid/cfb.h"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <utility>

#include "base/le.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "i18n.h"

namespace qid {

using base::fail;
using base::Result;
using base::Status;
using base::le::get16;
using base::le::get32;
using base::le::get64;

namespace {

// Header fields.
constexpr size_t kSectorShift = 0x1E;
constexpr size_t kMiniSectorShift = 0x20;
constexpr size_t kNumFatSectors = 0x2C;
constexpr size_t kFirstDirSector = 0x30;
constexpr size_t kMiniCutoff = 0x38;
constexpr size_t kFirstMiniFatSector = 0x3C;
constexpr size_t kFirstDifatSector = 0x44;
constexpr size_t kNumDifatSectors = 0x48;
constexpr size_t kHeaderDifat = 0x4C;
constexpr size_t kHeaderDifatCount = 109;

// Directory entry fields.
constexpr size_t kNameBytes = 64;
constexpr size_t kNameLength = 0x40;
constexpr size_t kObjectType = 0x42;
constexpr size_t kLeft = 0x44;
constexpr size_t kRight = 0x48;
constexpr size_t kChild = 0x4C;
constexpr size_t kStart = 0x74;
constexpr size_t kSize = 0x78;

// 2 to the power of a header shift; 64 or more gives 0.
uint64_t shiftSize(uint16_t shift) {
    return shift >= 64 ? 0 : uint64_t{1} << shift;
}

// Sector numbers already met on one chain: open addressing over a power-of-two table. A number is
// stored plus one, so 0 marks a free slot; the special values are never stored (no reader gives
// their sectors, so a chain never meets one twice). While the table has a slot for every sector number the
// reader can give (`limit`), a number's slot is the number itself: no collisions, and the slots of
// a chain of neighbouring sectors are neighbours too. A smaller table (a short chain in a large
// file) spreads the numbers with a multiplicative hash.
class SectorSet {
public:
    SectorSet(uint64_t expected, uint64_t limit) : limit_(limit) {
        size_t n = 16;
        while (n < expected * 2 && n < (size_t{1} << 31)) n *= 2;
        resize(n);
    }

    // False when n is in the set already.
    bool insert(uint32_t n) {
        if (n >= kFirstSpecial) return true;
        if ((count_ + 1) * 2 > slots_.size()) rehash();
        size_t i = slotOf(n);
        while (slots_[i] != 0) {
            if (slots_[i] == n + 1) return false;
            i = (i + 1) & mask_;
        }
        slots_[i] = n + 1;
        ++count_;
        return true;
    }

private:
    size_t slotOf(uint32_t n) const {
        if (direct_) return n & mask_;
        return static_cast<size_t>((uint64_t{n} * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void resize(size_t n) {
        slots_.assign(n, 0);
        mask_ = n - 1;
        shift_ = 64 - std::countr_zero(n);
        direct_ = n >= limit_;
    }

    void rehash() {
        std::vector<uint32_t> old = std::move(slots_);
        resize(old.size() * 2);
        count_ = 0;
        for (uint32_t v : old)
            if (v != 0) insert(v - 1);
    }

    std::vector<uint32_t> slots_;
    uint64_t limit_;
    size_t mask_ = 0;
    int shift_ = 0;
    bool direct_ = false;
    size_t count_ = 0;
};

std::string entryName(std::string_view e, uint16_t length) {
    size_t units = length >= 2 ? (length - 2) / 2 : 0;
    std::u16string u(units, u'\0');
    for (size_t i = 0; i < units; ++i) u[i] = static_cast<char16_t>(get16(e, 2 * i));
    return base::utf8::fromUtf16(u);
}

// The DIFAT list: the header's entries, then the first (sector size / 4 - 1) words of each DIFAT
// sector in the order the loop reads them. The header says how many rounds the loop makes, and a
// sector may point back into the chain: once the loop meets a sector it read before, every later
// round repeats the rounds from that one on (all readable), so it stops there and keeps the
// repeating part as a cycle. The list is then never longer in memory than the file's sectors.
class Difat {
public:
    explicit Difat(const Cfb& c) : c_(c), perSector_(static_cast<uint64_t>(c.ssz) / 4 - 1) {}

    Status read(uint32_t sec, uint32_t rounds) {
        std::unordered_map<uint32_t, size_t> seen;  // sector -> the round that read it first
        rounds_ = rounds;
        for (uint32_t n = 0; n < rounds; ++n) {
            if (auto again = seen.find(sec); again != seen.end()) {
                cycleStart_ = again->second;
                return {};
            }
            auto s = c_.sector(sec);
            if (!s) return fail(i18n::errorf("cfb_difat_sector", n, s.error()));
            seen.emplace(sec, n);
            sectors_.push_back(*s);
            sec = get32(*s, c_.ssz - 4);
        }
        cycleStart_ = sectors_.size();
        return {};
    }

    // The number of entries that all the rounds gather.
    uint64_t size() const { return kHeaderDifatCount + uint64_t{rounds_} * perSector_; }
    // Entries from this one on repeat earlier entries.
    uint64_t distinct() const { return kHeaderDifatCount + uint64_t{sectors_.size()} * perSector_; }

    uint32_t operator[](uint64_t i) const {
        if (i < kHeaderDifatCount) return get32(c_.d, kHeaderDifat + 4 * i);
        uint64_t round = (i - kHeaderDifatCount) / perSector_;
        if (round >= sectors_.size()) round = cycleStart_ + (round - cycleStart_) % (sectors_.size() - cycleStart_);
        return get32(sectors_[round], 4 * ((i - kHeaderDifatCount) % perSector_));
    }

private:
    const Cfb& c_;
    uint64_t perSector_;
    std::vector<std::string_view> sectors_;
    size_t cycleStart_ = 0;
    uint32_t rounds_ = 0;
};

void appendWords(std::vector<uint32_t>& to, std::string_view bytes) {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) to.push_back(get32(bytes, i));
}

// The FAT from the sectors the DIFAT names. Only entries of sectors that can be read are ever
// looked up, so the FAT stops growing once it covers every sector of the file; the remaining
// FAT sectors are still checked, each distinct one once.
Status readFat(Cfb& c) {
    uint32_t numFat = get32(c.d, kNumFatSectors);
    Difat difat(c);
    TRY(difat.read(get32(c.d, kFirstDifatSector), get32(c.d, kNumDifatSectors)));
    if (difat.size() < numFat) return fail(i18n::errorf("cfb_difat_short", difat.size(), numFat));
    // Sectors after the header: every sector that can be read is numbered below this.
    uint64_t fileSectors = std::max<uint64_t>(c.d.size() / c.ssz, 1) - 1;
    uint64_t wordsPerSector = c.ssz / 4;
    c.fat.reserve(std::min<uint64_t>(numFat, fileSectors / wordsPerSector + 1) * wordsPerSector);
    for (uint32_t i = 0; i < numFat; ++i) {
        bool full = c.fat.size() >= fileSectors;
        if (full && i >= difat.distinct()) break;
        auto s = c.sector(difat[i]);
        if (!s) return fail(i18n::errorf("cfb_fat_sector", i, s.error()));
        if (!full) appendWords(c.fat, *s);
    }
    return {};
}

Status readDirectory(Cfb& c) {
    auto dir = walkChain(
        get32(c.d, kFirstDirSector), std::nullopt, c.fat, c.ssz, [&c](uint32_t n) { return c.sector(n); }, c.d.size());
    if (!dir) return fail(i18n::errorf("cfb_dir", dir.error()));
    c.entries.reserve(dir->size() / kEntrySize);
    for (size_t at = 0; at + kEntrySize <= dir->size(); at += kEntrySize) {
        std::string_view e = std::string_view(*dir).substr(at, kEntrySize);
        uint16_t length = get16(e, kNameLength);
        if (length > kNameBytes || length % 2 != 0) return fail(i18n::errorf("cfb_dir_name", at / kEntrySize, length));
        uint64_t size = get64(e, kSize);
        c.entries.push_back({.name = entryName(e, length),
                             .typ = static_cast<uint8_t>(e[kObjectType]),
                             .start = get32(e, kStart),
                             .size = c.ssz == 512 ? size & 0xFFFFFFFF : size,
                             .left = get32(e, kLeft),
                             .right = get32(e, kRight),
                             .child = get32(e, kChild)});
    }
    if (c.entries.empty() || c.entries[0].typ != kTypeRoot) return fail(i18n::errorf("cfb_no_root"));
    return {};
}

// What `region` holds of the sector at `offset` when it holds some of it but not all.
Result<std::string_view> shortTail(std::string_view region, uint64_t offset, int64_t sectorSize) {
    if (offset >= region.size() || offset + sectorSize <= region.size()) return fail(std::string("not a short sector"));
    return region.substr(offset);
}

// A stream of known size in regular sectors; it may end in the file's short last sector.
Result<std::string> regularChain(const Cfb& c, uint32_t start, uint64_t size) {
    return walkChain(
        start, size, c.fat, c.ssz, [&c](uint32_t n) { return c.sector(n); }, c.d.size(),
        [&c](uint32_t n) { return shortTail(c.d, (uint64_t{n} + 1) * c.ssz, c.ssz); });
}

Status readMini(Cfb& c) {
    auto regular = [&c](uint32_t n) { return c.sector(n); };
    const CfbEntry& root = c.entries[0];
    if (root.size != 0) {
        auto mini = regularChain(c, root.start, root.size);
        if (!mini) return fail(i18n::errorf("cfb_ministream", mini.error()));
        c.ministream = std::move(*mini);
    }
    uint32_t first = get32(c.d, kFirstMiniFatSector);
    if (first != kEndOfChain) {
        auto table = walkChain(first, std::nullopt, c.fat, c.ssz, regular, c.d.size());
        if (!table) return fail(i18n::errorf("cfb_minifat", table.error()));
        appendWords(c.minifat, *table);
    }
    return {};
}

// The root's children in order: left subtree, the entry, right subtree. An explicit stack: the
// tree of a forged file can be as deep as the directory is long.
Result<std::vector<uint32_t>> treeOrder(const std::vector<CfbEntry>& entries) {
    std::vector<uint32_t> kids;
    std::vector<bool> seen(entries.size());
    std::vector<uint32_t> pending;
    uint32_t id = entries[0].child;
    for (;;) {
        for (; id != kNoEntry; id = entries[id].left) {
            if (id >= entries.size() || seen[id]) return fail(i18n::errorf("cfb_dir_tree", id, entries.size()));
            seen[id] = true;
            pending.push_back(id);
        }
        if (pending.empty()) return kids;
        id = pending.back();
        pending.pop_back();
        kids.push_back(id);
        id = entries[id].right;
    }
}

}  // namespace

Result<std::string_view> Cfb::sector(uint32_t n) const {
    uint64_t offset = (uint64_t{n} + 1) * static_cast<uint64_t>(ssz);
    if (n >= kFirstSpecial || offset + ssz > d.size()) return fail(i18n::errorf("cfb_sector_out", n, d.size()));
    return d.substr(offset, ssz);
}

Result<std::string_view> Cfb::miniSector(uint32_t n) const {
    uint64_t offset = uint64_t{n} * static_cast<uint64_t>(mssz);
    if (n >= kFirstSpecial || offset + mssz > ministream.size())
        return fail(i18n::errorf("cfb_mini_out", n, ministream.size()));
    return std::string_view(ministream).substr(offset, mssz);
}

Result<std::string> walkChain(uint32_t start, std::optional<uint64_t> size, std::span<const uint32_t> table,
                              int64_t sectorSize, const SectorReader& read, uint64_t available,
                              const SectorReader& partial) {
    if (size == 0) return std::string();
    std::string out;
    // A chain never gives more bytes than the reader has, so a forged size reserves no more.
    uint64_t expected = size ? std::min(*size, available) : 0;
    if (size) out.reserve(expected + sectorSize);
    SectorSet visited(expected / sectorSize + 1, available / sectorSize + 1);
    // Neighbouring sectors are copied in one piece.
    std::string_view run;
    uint64_t gathered = 0;
    while (start != kEndOfChain) {
        if (!visited.insert(start)) return fail(i18n::errorf("cfb_loop", start));
        auto s = read(start);
        if (!s) {
            auto part = size && partial ? partial(start) : s;
            if (!part || gathered + part->size() < *size) return fail(s.error());
            s = part;
        }
        if (run.data() + run.size() == s->data()) {
            run = std::string_view(run.data(), run.size() + s->size());
        } else {
            out.append(run);
            run = *s;
        }
        gathered += s->size();
        if (size && gathered >= *size) {
            out.append(run.substr(0, *size - out.size()));
            return out;
        }
        if (start >= table.size()) return fail(i18n::errorf("cfb_not_in_table", start, table.size()));
        start = table[start];
    }
    if (size) return fail(i18n::errorf("cfb_chain_short", *size, gathered));
    out.append(run);
    return out;
}

Result<std::string> Cfb::miniChain(uint32_t start, uint64_t size) const {
    return walkChain(
        start, size, minifat, mssz, [this](uint32_t n) { return miniSector(n); }, ministream.size(),
        [this](uint32_t n) { return shortTail(ministream, uint64_t{n} * mssz, mssz); });
}

Result<std::string> Cfb::chain(uint32_t start, uint64_t size) const {
    if (size < cutoff) return miniChain(start, size);
    return regularChain(*this, start, size);
}

Result<Cfb> openCFB(std::string_view d) {
    if (d.size() < kHeaderSize || !d.starts_with(cfbSig)) return fail(i18n::errorf("cfb_not_ole"));
    uint64_t ssz = shiftSize(get16(d, kSectorShift));
    uint64_t mssz = shiftSize(get16(d, kMiniSectorShift));
    if (ssz != 512 && ssz != 4096) return fail(i18n::errorf("cfb_sector_size", ssz));
    if (mssz != 64) return fail(i18n::errorf("cfb_mini_size", mssz));
    Cfb c;
    c.d = d;
    c.ssz = static_cast<int64_t>(ssz);
    c.mssz = static_cast<int64_t>(mssz);
    c.cutoff = get32(d, kMiniCutoff);
    TRY(readFat(c));
    TRY(readDirectory(c));
    TRY(readMini(c));
    c.kids_ = treeOrder(c.entries);
    if (c.kids_)
        for (uint32_t id : *c.kids_)
            if (c.entries[id].typ == kTypeStream)
                c.streamsByName_[base::unicode::toLower(c.entries[id].name)].push_back(id);
    return c;
}

Result<std::vector<CfbEntry>> Cfb::rootChildren() const {
    if (!kids_) return fail(kids_.error());
    std::vector<CfbEntry> kids;
    kids.reserve(kids_->size());
    for (uint32_t id : *kids_) kids.push_back(entries[id]);
    return kids;
}

Result<std::string> Cfb::stream(std::string_view name) const {
    if (!kids_) return fail(kids_.error());
    auto hits = streamsByName_.find(base::unicode::toLower(name));
    if (hits != streamsByName_.end() && hits->second.size() == 1) {
        const CfbEntry& e = entries[hits->second[0]];
        return chain(e.start, e.size);
    }
    std::string names;
    bool first = true;
    for (uint32_t id : *kids_) {
        if (entries[id].typ != kTypeStream) continue;
        if (!first) names += i18n::text("list_sep");
        names += entries[id].name;
        first = false;
    }
    size_t count = hits == streamsByName_.end() ? 0 : hits->second.size();
    return fail(i18n::errorf("cfb_stream_count", name, count, names));
}

}  // namespace qid
