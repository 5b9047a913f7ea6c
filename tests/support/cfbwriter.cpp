#include "support/cfbwriter.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/le.h"
#include "base/utf8.h"
#include "qid/cfb.h"

namespace testsupport {

using base::le::put16;
using base::le::put32;
using base::le::put64;

namespace {

constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kDifatSect = 0xFFFFFFFC;
constexpr uint32_t kMini = 64;

uint64_t ceilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// The order of names in a storage's tree: shorter names first, then code unit by code unit in
// upper case (ASCII letters are enough for our names).
bool nameBefore(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (up(a[i]) != up(b[i])) return up(a[i]) < up(b[i]);
    return false;
}

// Marks `count` sectors from `first` as one chain in `fat`.
void chainOf(std::vector<uint32_t>& fat, uint32_t first, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) fat[first + i] = i + 1 < count ? static_cast<uint32_t>(first + i + 1) : kEnd;
}

void padTo(std::string& s, size_t unit) {
    s.resize(ceilDiv(s.size(), unit) * unit, '\0');
}

}  // namespace

void put16At(std::string& bytes, size_t at, uint16_t v) {
    std::string s;
    put16(s, v);
    bytes.replace(at, s.size(), s);
}

void put32At(std::string& bytes, size_t at, uint32_t v) {
    std::string s;
    put32(s, v);
    bytes.replace(at, s.size(), s);
}

void put64At(std::string& bytes, size_t at, uint64_t v) {
    std::string s;
    put64(s, v);
    bytes.replace(at, s.size(), s);
}

CfbWriter::CfbWriter(int sectorShift, uint32_t cutoff)
    : ssz_(size_t{1} << sectorShift), shift_(sectorShift), cutoff_(cutoff) {
    nodes_.push_back({.name = u"Root Entry", .type = 5});
}

uint32_t CfbWriter::add(std::string_view name, uint8_t type, std::string data, uint32_t parent) {
    std::u16string n = base::utf8::toUtf16(name);
    if (n.size() > 31) throw std::invalid_argument("a compound file name has at most 31 characters");
    auto id = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back({.name = std::move(n), .type = type, .data = std::move(data)});
    nodes_[parent].kids.push_back(id);
    return id;
}

uint32_t CfbWriter::addStream(std::string_view name, std::string data, uint32_t parent) {
    return add(name, 2, std::move(data), parent);
}

uint32_t CfbWriter::addStorage(std::string_view name, uint32_t parent) {
    return add(name, 1, {}, parent);
}

// A balanced tree over kids[from, to) (sorted): its middle is the subtree's root.
uint32_t CfbWriter::tree(std::vector<uint32_t>& kids, size_t from, size_t to) {
    if (from >= to) return kFree;
    size_t mid = from + (to - from) / 2;
    Node& n = nodes_[kids[mid]];
    n.left = tree(kids, from, mid);
    n.right = tree(kids, mid + 1, to);
    return kids[mid];
}

std::string CfbWriter::entryBytes(const Node& n) const {
    std::string e;
    for (char16_t c : n.name) put16(e, c);
    e.resize(64, '\0');
    put16(e, n.name.empty() && n.type == 0 ? 0 : static_cast<uint16_t>((n.name.size() + 1) * 2));
    e += static_cast<char>(n.type);
    e += static_cast<char>(1);  // black
    put32(e, n.left);
    put32(e, n.right);
    put32(e, n.child);
    e.resize(0x74, '\0');  // class, state bits, times
    put32(e, n.start);
    put64(e, n.size);
    return e;
}

size_t CfbWriter::entryOffset(uint32_t entry) const {
    size_t perSector = ssz_ / 128;
    return sectorOffset(dirStart_ + entry / perSector) + (entry % perSector) * 128;
}

size_t CfbWriter::fatEntryOffset(uint32_t sector) const {
    size_t perSector = ssz_ / 4;
    return sectorOffset(fatStart_ + static_cast<uint32_t>(sector / perSector)) + (sector % perSector) * 4;
}

std::string CfbWriter::finish() {
    for (Node& n : nodes_) {
        std::stable_sort(n.kids.begin(), n.kids.end(),
                         [this](uint32_t a, uint32_t b) { return nameBefore(nodes_[a].name, nodes_[b].name); });
        n.child = tree(n.kids, 0, n.kids.size());
    }
    // Regular streams first, then the mini stream, laid out sector after sector.
    std::vector<std::pair<uint32_t, uint64_t>> chains;  // first sector, sector count
    uint32_t next = 0;
    std::string mini;
    for (Node& n : nodes_) {
        if (n.type != 2) continue;
        n.size = n.data.size();
        if (n.size == 0) {
            n.start = kEnd;
        } else if (n.size < cutoff_) {
            n.start = static_cast<uint32_t>(mini.size() / kMini);
            mini += n.data;
            padTo(mini, kMini);
        } else {
            n.start = next;
            chains.emplace_back(next, ceilDiv(n.size, ssz_));
            next += static_cast<uint32_t>(ceilDiv(n.size, ssz_));
        }
    }
    std::vector<uint32_t> minifat(mini.size() / kMini, kEnd);
    for (const Node& n : nodes_)
        if (n.type == 2 && n.size != 0 && n.size < cutoff_) {
            uint64_t count = ceilDiv(n.size, kMini);
            for (uint64_t i = 0; i + 1 < count; ++i) minifat[n.start + i] = static_cast<uint32_t>(n.start + i + 1);
        }
    if (!mini.empty()) {
        nodes_[0].start = next;
        nodes_[0].size = mini.size();
        chains.emplace_back(next, ceilDiv(mini.size(), ssz_));
        next += static_cast<uint32_t>(ceilDiv(mini.size(), ssz_));
    }
    std::string minifatBytes;
    for (uint32_t v : minifat) put32(minifatBytes, v);
    uint32_t minifatStart = minifatBytes.empty() ? kEnd : next;
    uint64_t minifatSectors = ceilDiv(minifatBytes.size(), ssz_);
    if (!minifatBytes.empty()) chains.emplace_back(next, minifatSectors);
    next += static_cast<uint32_t>(minifatSectors);

    dirStart_ = next;
    uint64_t dirSectors = ceilDiv(nodes_.size() * 128, ssz_);
    chains.emplace_back(next, dirSectors);
    next += static_cast<uint32_t>(dirSectors);

    // FAT and DIFAT sectors: enough FAT sectors to cover every sector, themselves included.
    uint64_t perSector = ssz_ / 4;
    uint64_t fatCount = 0, difatCount = 0;
    for (;;) {
        difatCount = fatCount > 109 ? ceilDiv(fatCount - 109, perSector - 1) : 0;
        if (fatCount * perSector >= next + fatCount + difatCount) break;
        ++fatCount;
    }
    fatStart_ = next;
    fatCount_ = static_cast<uint32_t>(fatCount);
    difatCount_ = static_cast<uint32_t>(difatCount);
    uint32_t difatStart = next + fatCount_;
    uint32_t total = difatStart + difatCount_;

    fat_.assign(fatCount * perSector, kFree);
    for (auto [first, count] : chains) chainOf(fat_, first, count);
    for (uint32_t i = 0; i < fatCount_; ++i) fat_[fatStart_ + i] = kFatSect;
    for (uint32_t i = 0; i < difatCount_; ++i) fat_[difatStart + i] = kDifatSect;

    std::string h(qid::cfbSig);
    h.resize(0x18, '\0');
    put16(h, 0x3E);
    put16(h, shift_ == 12 ? 4 : 3);
    put16(h, 0xFFFE);
    put16(h, static_cast<uint16_t>(shift_));
    put16(h, 6);
    h.resize(0x28, '\0');
    put32(h, shift_ == 12 ? static_cast<uint32_t>(dirSectors) : 0);
    put32(h, fatCount_);
    put32(h, dirStart_);
    put32(h, 0);
    put32(h, cutoff_);
    put32(h, minifatStart);
    put32(h, static_cast<uint32_t>(minifatSectors));
    put32(h, difatCount_ ? difatStart : kEnd);
    put32(h, difatCount_);
    for (uint32_t i = 0; i < 109; ++i) put32(h, i < fatCount_ ? fatStart_ + i : kFree);
    h.resize(ssz_, '\0');

    std::string out = std::move(h);
    out.reserve(sectorOffset(total));
    for (const Node& n : nodes_)
        if (n.type == 2 && n.size >= cutoff_) {
            out += n.data;
            padTo(out, ssz_);
        }
    out += mini;
    padTo(out, ssz_);
    out += minifatBytes;
    padTo(out, ssz_);
    for (const Node& n : nodes_) out += entryBytes(n);
    while (out.size() % ssz_ != 0) out += entryBytes({.start = 0});
    for (uint32_t v : fat_) put32(out, v);
    for (uint32_t i = 0; i < difatCount_; ++i) {
        for (uint64_t k = 0; k + 1 < perSector; ++k) {
            uint64_t at = 109 + i * (perSector - 1) + k;
            put32(out, at < fatCount_ ? static_cast<uint32_t>(fatStart_ + at) : kFree);
        }
        put32(out, i + 1 < difatCount_ ? difatStart + i + 1 : kEnd);
    }
    return out;
}

std::string summaryInfo(std::string_view app, uint16_t type, uint16_t codePage, bool codePageLast) {
    std::string value;
    put16(value, type);
    put16(value, 0);
    if (type == 31 || (type == 30 && codePage == 1200)) {
        std::u16string u = base::utf8::toUtf16(app);
        u += u'\0';
        put32(value, static_cast<uint32_t>(type == 31 ? u.size() : u.size() * 2));
        for (char16_t c : u) put16(value, c);
    } else {
        put32(value, static_cast<uint32_t>(app.size() + 1));
        value += app;
        value += '\0';
    }
    padTo(value, 4);
    std::string cp;
    put16(cp, 2);  // a 16-bit integer
    put16(cp, 0);
    put16(cp, codePage);
    put16(cp, 0);

    std::vector<std::pair<uint32_t, std::string>> props;
    if (codePage != 0) props.emplace_back(1, cp);
    props.emplace_back(18, value);
    if (codePageLast) std::reverse(props.begin(), props.end());

    std::string set;
    uint32_t at = 8 + 8 * static_cast<uint32_t>(props.size());
    std::string table, values;
    for (const auto& [id, bytes] : props) {
        put32(table, id);
        put32(table, at + static_cast<uint32_t>(values.size()));
        values += bytes;
    }
    put32(set, static_cast<uint32_t>(8 + table.size() + values.size()));
    put32(set, static_cast<uint32_t>(props.size()));
    set += table + values;

    std::string s;
    put16(s, 0xFFFE);
    put16(s, 0);
    put32(s, 0x00020006);  // the system that wrote it
    s.append(16, '\0');
    put32(s, 1);
    s += kFmtidSummary;
    put32(s, 48);
    return s + set;
}

std::string sampleDrawing(std::string_view app, uint64_t contentsSize, int sectorShift, int extraStreams) {
    CfbWriter w(sectorShift);
    // Contents: repeated drawing records, so that it compresses like a real one.
    std::string contents;
    contents.reserve(contentsSize);
    for (uint64_t i = 0; contents.size() < contentsSize; ++i)
        contents += "PART " + std::to_string(i) + " W=" + std::to_string(300 + i % 700) + " H=720 D=560 MAT=E1\n";
    contents.resize(contentsSize);
    w.addStream("\x05SummaryInformation", summaryInfo(app));
    w.addStream("Contents", std::move(contents));
    w.addStream("DocProperties", "UNITS=mm\nJOB=Sample\nROOMS=1\n");
    uint32_t thumbs = w.addStorage("Thumbnails");
    w.addStream("Front", std::string(3000, 'F'), thumbs);
    for (int i = 0; i < extraStreams; ++i) {
        uint64_t size = (uint64_t{7919} * static_cast<uint64_t>(i + 1)) % 60000 + 1;
        w.addStream("Block" + std::to_string(i), std::string(size, static_cast<char>('a' + i % 26)));
    }
    return w.finish();
}

}  // namespace testsupport
