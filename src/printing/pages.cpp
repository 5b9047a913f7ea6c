#include "printing/pages.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/format.h"

namespace printing {

namespace {

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// The grey path: whole rows into rows of a multiple of four bytes.
void greyRows(const Image& img, uint8_t* out, size_t stride) {
    size_t row = img.rowBytes();
    for (int y = 0; y < img.height; ++y) std::memcpy(out + y * stride, img.pixels.get() + y * row, row);
}

// The colour path for one kind of image: C samples per pixel of type T.
template <int C, class T>
void colourRows(const Image& img, uint8_t* out, size_t stride) {
    const T* src = reinterpret_cast<const T*>(img.pixels.get());
    auto wide = [](T v) -> uint32_t { return sizeof(T) == 1 ? uint32_t(v) * 0x101 : uint32_t(v); };
    for (int y = 0; y < img.height; ++y) {
        uint8_t* o = out + y * stride;
        for (int x = 0; x < img.width; ++x, src += C, o += 3) {
            uint32_t r = wide(src[0]);
            uint32_t g = C >= 3 ? wide(src[1]) : r;
            uint32_t b = C >= 3 ? wide(src[2]) : r;
            uint32_t a = C == 2 || C == 4 ? wide(src[C - 1]) : 0xffff;
            o[0] = uint8_t(b * a / 0xffff >> 8);
            o[1] = uint8_t(g * a / 0xffff >> 8);
            o[2] = uint8_t(r * a / 0xffff >> 8);
        }
    }
}

void colourRows(const Image& img, uint8_t* out, size_t stride) {
    bool wide = img.depth == 16;
    switch (img.channels) {
    case 1: return wide ? colourRows<1, uint16_t>(img, out, stride) : colourRows<1, uint8_t>(img, out, stride);
    case 2: return wide ? colourRows<2, uint16_t>(img, out, stride) : colourRows<2, uint8_t>(img, out, stride);
    case 3: return wide ? colourRows<3, uint16_t>(img, out, stride) : colourRows<3, uint8_t>(img, out, stride);
    default: return wide ? colourRows<4, uint16_t>(img, out, stride) : colourRows<4, uint8_t>(img, out, stride);
    }
}

}  // namespace

Bytes Bytes::zeroed(size_t n) {
    Bytes b;
    b.data.reset(static_cast<uint8_t*>(std::calloc(n ? n : 1, 1)));
    if (b.data) b.size = n;
    return b;
}

Image Image::blank(int width, int height, int channels, int depth) {
    Image img{width, height, channels, depth, {}};
    img.pixels = Bytes::zeroed(img.rowBytes() * height);
    return img;
}

// ---- PNG decoding -----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
// Larger sides are refused as corrupt, and so are images whose decoded pixels exceed 1 GiB.
constexpr uint32_t kMaxSide = 1u << 24;
constexpr uint64_t kMaxPixelBytes = uint64_t(1) << 30;

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool depthFits(int colourType, int depth) {
    switch (colourType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// Walks the chunks from the signature to IEND, checking lengths and CRCs, before anything is decoded.
base::Status checkStructure(std::string_view file) {
    if (!file.starts_with(kSignature)) return base::fail("not a PNG file (bad signature)");
    const auto* p = reinterpret_cast<const uint8_t*>(file.data());
    size_t at = kSignature.size();
    for (bool first = true;; first = false) {
        if (file.size() - at < 12) return base::fail("unexpected end of file");
        uint32_t length = bigEndian32(p + at);
        std::string_view type = file.substr(at + 4, 4);
        if (length > 0x7fffffff || file.size() - at - 12 < length)
            return base::fail(base::format("chunk %q is longer than the file", type));
        uint32_t crc = crc32(0, p + at + 4, length + 4);
        if (crc != bigEndian32(p + at + 8 + length)) return base::fail(base::format("chunk %q: CRC mismatch", type));
        if (first) {
            if (type != "IHDR" || length != 13) return base::fail("the file does not start with its header");
            int depth = p[at + 16], colourType = p[at + 17];
            if (!depthFits(colourType, depth))
                return base::fail(base::format("colour type %d with bit depth %d", colourType, depth));
        }
        at += 12 + size_t(length);
        if (type == "IEND") return {};
    }
}

// One pass of the rows: where its first pixel lies and the steps between its pixels (Adam7's seven
// passes, or one pass over the whole image).
struct Pass {
    uint32_t x, y, dx, dy;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass kWhole[1] = {{0, 0, 1, 1}};

uint8_t paeth(int a, int b, int c) {
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes a row's filter in place, given the row before it (zeros above the first row of a pass) and
// the bytes per whole pixel (at least one).
bool unfilter(int type, uint8_t* row, const uint8_t* prior, size_t n, size_t bpp) {
    switch (type) {
    case 0: return true;
    case 1:
        for (size_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prior[i]);
        return true;
    case 3:
        for (size_t i = 0; i < bpp && i < n; ++i) row[i] = uint8_t(row[i] + (prior[i] >> 1));
        for (size_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + ((row[i - bpp] + prior[i]) >> 1));
        return true;
    case 4:
        for (size_t i = 0; i < bpp && i < n; ++i) row[i] = uint8_t(row[i] + prior[i]);
        for (size_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + paeth(row[i - bpp], prior[i], prior[i - bpp]));
        return true;
    default: return false;
    }
}

// The sample of pixel `i` in a row of packed samples of 1, 2, 4 or 8 bits.
unsigned packedSample(const uint8_t* row, size_t i, int depth) {
    if (depth == 8) return row[i];
    size_t bit = i * size_t(depth);
    return unsigned(row[bit / 8] >> (8 - depth - int(bit % 8))) & ((1u << depth) - 1);
}

// Decodes the image data as it arrives: zlib inflates into one row at a time, the row is unfiltered
// against the row before it and written straight into its place in the image, so the inflated data
// is never held whole. Chunks come in file order through `chunk`; `finish` hands over the image.
class RowDecoder {
public:
    RowDecoder() = default;
    RowDecoder(const RowDecoder&) = delete;
    RowDecoder& operator=(const RowDecoder&) = delete;
    ~RowDecoder() {
        if (inflating_) inflateEnd(&z_);
    }

    base::Status chunk(std::string_view type, const uint8_t* data, uint32_t length);
    base::Result<Image> finish();

private:
    base::Status header(const uint8_t* data);
    base::Status palette(const uint8_t* data, uint32_t length);
    base::Status transparency(const uint8_t* data, uint32_t length);
    base::Status start();
    base::Status inflateData(const uint8_t* data, uint32_t length);
    base::Status rowDone();
    void nextPass();
    void putRow(const uint8_t* raw, uint8_t* out, size_t step) const;
    void putWide(const uint8_t* raw, uint8_t* out, size_t step) const;

    uint32_t width_ = 0, height_ = 0;
    int depth_ = 0, colourType_ = 0, samples_ = 0;  // samples per pixel in the file
    bool interlaced_ = false, seenHeader_ = false, seenData_ = false;
    uint8_t palette_[256][4] = {};  // red, green, blue, alpha; indices past the palette are black
    int paletteSize_ = 0;
    bool paletteAlpha_ = false, keyed_ = false;
    uint16_t key_[3] = {};  // the transparent colour; its low byte below 16 bits

    Image image_;
    size_t pixelBytes_ = 0, filterBytes_ = 0;
    z_stream z_{};
    bool inflating_ = false, ended_ = false, done_ = false;
    std::vector<uint8_t> rows_;  // the current row and the one before, each with its filter byte
    uint8_t *cur_ = nullptr, *prior_ = nullptr;
    size_t rowLength_ = 0, filled_ = 0;
    const Pass* passes_ = kWhole;
    int passCount_ = 1, pass_ = -1;
    uint32_t passWidth_ = 0, passHeight_ = 0, passRow_ = 0;
};

base::Status RowDecoder::chunk(std::string_view type, const uint8_t* data, uint32_t length) {
    if (type == "IHDR") return header(data);
    if (type == "PLTE") return palette(data, length);
    if (type == "tRNS") return transparency(data, length);
    if (type == "IDAT") {
        if (!seenData_) TRY(start());
        return done_ || ended_ ? base::Status{} : inflateData(data, length);
    }
    if (type == "IEND") return {};
    // A chunk the image cannot be shown without (upper-case first letter) that is not known here.
    if (!(uint8_t(type[0]) & 0x20)) return base::fail(base::format("unknown critical chunk %q", type));
    return {};
}

base::Status RowDecoder::header(const uint8_t* data) {
    if (seenHeader_) return base::fail("a second header");
    seenHeader_ = true;
    width_ = bigEndian32(data);
    height_ = bigEndian32(data + 4);
    depth_ = data[8];
    colourType_ = data[9];
    if (data[10] != 0) return base::fail("unknown compression method");
    if (data[11] != 0) return base::fail("unknown filter method");
    if (data[12] > 1) return base::fail("unknown interlace method");
    interlaced_ = data[12] == 1;
    if (width_ == 0 || height_ == 0) return base::fail("the image has no pixels");
    if (width_ > kMaxSide || height_ > kMaxSide) return base::fail("the image is too large");
    samples_ = colourType_ == 2 ? 3 : colourType_ == 4 ? 2 : colourType_ == 6 ? 4 : 1;
    return {};
}

base::Status RowDecoder::palette(const uint8_t* data, uint32_t length) {
    if (length > 256 * 3 || length % 3 != 0) return base::fail("invalid palette");
    if (seenData_ && colourType_ == 3) return base::fail("the palette comes after the image data");
    paletteSize_ = int(length / 3);
    for (int i = 0; i < paletteSize_; ++i) {
        std::memcpy(palette_[i], data + 3 * i, 3);
        palette_[i][3] = 0xff;
    }
    return {};
}

base::Status RowDecoder::transparency(const uint8_t* data, uint32_t length) {
    if (seenData_) return base::fail("transparency after the image data");
    if (colourType_ == 3) {
        if (paletteSize_ == 0) return base::fail("transparency before the palette");
        if (length > uint32_t(paletteSize_)) return base::fail("transparency longer than the palette");
        for (uint32_t i = 0; i < length; ++i) palette_[i][3] = data[i];
        paletteAlpha_ = true;
        return {};
    }
    if (colourType_ == 4 || colourType_ == 6) return base::fail("a transparent colour in an image with alpha");
    if (length != uint32_t(2 * samples_)) return base::fail("transparency of the wrong length");
    for (int k = 0; k < samples_; ++k) {
        unsigned v = unsigned(data[2 * k]) << 8 | data[2 * k + 1];
        key_[k] = uint16_t(depth_ == 16 ? v : v & 0xff);
    }
    keyed_ = true;
    return {};
}

base::Status RowDecoder::start() {
    seenData_ = true;
    if (colourType_ == 3 && paletteSize_ == 0) return base::fail("a palette image without its palette");
    int channels = colourType_ == 3 ? (paletteAlpha_ ? 4 : 3) : samples_ + (keyed_ ? 1 : 0);
    int depth = depth_ == 16 ? 16 : 8;
    if (uint64_t(width_) * height_ * unsigned(channels) * unsigned(depth / 8) > kMaxPixelBytes)
        return base::fail("the image is too large");
    image_ = Image::blank(int(width_), int(height_), channels, depth);
    if (!image_.pixels.get()) return base::fail("not enough memory for the image");
    pixelBytes_ = size_t(channels) * size_t(depth / 8);
    size_t bitsPerPixel = size_t(samples_) * size_t(depth_);
    filterBytes_ = std::max<size_t>(1, bitsPerPixel / 8);
    size_t longest = (size_t(width_) * bitsPerPixel + 7) / 8 + 1;
    rows_.assign(2 * longest, 0);
    cur_ = rows_.data();
    prior_ = cur_ + longest;
    if (inflateInit(&z_) != Z_OK) return base::fail("cannot start inflating the image data");
    inflating_ = true;
    if (interlaced_) passes_ = kAdam7, passCount_ = 7;
    nextPass();
    return {};
}

// The next pass that has pixels; the row above its first row is zeros.
void RowDecoder::nextPass() {
    while (++pass_ < passCount_) {
        const Pass& p = passes_[pass_];
        passWidth_ = width_ > p.x ? (width_ - p.x + p.dx - 1) / p.dx : 0;
        passHeight_ = height_ > p.y ? (height_ - p.y + p.dy - 1) / p.dy : 0;
        if (passWidth_ == 0 || passHeight_ == 0) continue;
        rowLength_ = (size_t(passWidth_) * size_t(samples_) * size_t(depth_) + 7) / 8 + 1;
        std::memset(prior_, 0, rowLength_);
        passRow_ = 0;
        filled_ = 0;
        return;
    }
    done_ = true;
}

base::Status RowDecoder::inflateData(const uint8_t* data, uint32_t length) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = length;
    while (!done_ && !ended_) {
        z_.next_out = cur_ + filled_;
        z_.avail_out = static_cast<uInt>(rowLength_ - filled_);
        int status = inflate(&z_, Z_NO_FLUSH);
        filled_ = rowLength_ - z_.avail_out;
        if (status == Z_STREAM_END)
            ended_ = true;
        else if (status == Z_BUF_ERROR)
            return {};  // nothing more to do before the next chunk
        else if (status != Z_OK)
            return base::fail(base::format("image data: %s", z_.msg ? z_.msg : "cannot inflate"));
        if (filled_ == rowLength_)
            TRY(rowDone());  // inflate may still hold output for the rows after it: go round again
        else if (z_.avail_in == 0)
            return {};
    }
    return {};
}

base::Status RowDecoder::rowDone() {
    if (!unfilter(cur_[0], cur_ + 1, prior_ + 1, rowLength_ - 1, filterBytes_))
        return base::fail(base::format("unknown filter type %d", cur_[0]));
    const Pass& p = passes_[pass_];
    size_t y = p.y + size_t(passRow_) * p.dy;
    putRow(cur_ + 1, image_.pixels.get() + y * image_.rowBytes() + p.x * pixelBytes_, p.dx * pixelBytes_);
    std::swap(cur_, prior_);
    filled_ = 0;
    if (++passRow_ == passHeight_) nextPass();
    return {};
}

// Writes one unfiltered row of the pass into the image, its pixels `step` bytes apart: low bit
// depths of grey scaled to 8 bits (1 → 255, 2 → 85 each step, 4 → 17), palette indices as their
// colours, a transparent colour as an alpha channel of 0 where it matches and full elsewhere.
void RowDecoder::putRow(const uint8_t* raw, uint8_t* out, size_t step) const {
    size_t n = passWidth_;
    if (depth_ == 16) return putWide(raw, out, step);
    if (colourType_ == 3) {
        auto c = size_t(image_.channels);
        for (size_t i = 0; i < n; ++i) std::memcpy(out + i * step, palette_[packedSample(raw, i, depth_)], c);
        return;
    }
    if (depth_ < 8) {
        unsigned scale = depth_ == 1 ? 0xff : depth_ == 2 ? 0x55 : 0x11;
        for (size_t i = 0; i < n; ++i, out += step) {
            unsigned v = packedSample(raw, i, depth_);
            out[0] = uint8_t(v * scale);
            if (keyed_) out[1] = v == key_[0] ? 0 : 0xff;
        }
        return;
    }
    auto c = size_t(samples_);
    if (!keyed_ && step == c) {
        std::memcpy(out, raw, n * c);
        return;
    }
    for (size_t i = 0; i < n; ++i, raw += c, out += step) {
        std::memcpy(out, raw, c);
        if (!keyed_) continue;
        bool key = true;
        for (size_t k = 0; k < c; ++k) key = key && raw[k] == key_[k];
        out[c] = key ? 0 : 0xff;
    }
}

// 16-bit samples: big-endian in the file, in the machine's order in the image.
void RowDecoder::putWide(const uint8_t* raw, uint8_t* out, size_t step) const {
    auto c = size_t(samples_);
    for (size_t i = 0; i < passWidth_; ++i, raw += 2 * c, out += step) {
        uint16_t pixel[4];
        bool key = keyed_;
        for (size_t k = 0; k < c; ++k) {
            pixel[k] = uint16_t(raw[2 * k] << 8 | raw[2 * k + 1]);
            key = key && pixel[k] == key_[k];
        }
        if (keyed_) pixel[c] = key ? 0 : 0xffff;
        std::memcpy(out, pixel, pixelBytes_);
    }
}

base::Result<Image> RowDecoder::finish() {
    if (!seenData_) return base::fail("no image data");
    if (!done_) return base::fail("the image data ends before the last row");
    return std::move(image_);
}

}  // namespace

base::Result<Image> decodePng(std::string_view file) {
    TRY(checkStructure(file));
    const auto* p = reinterpret_cast<const uint8_t*>(file.data());
    RowDecoder decoder;
    for (size_t at = kSignature.size();; at += 12 + size_t(bigEndian32(p + at))) {
        std::string_view type = file.substr(at + 4, 4);
        if (auto st = decoder.chunk(type, p + at + 8, bigEndian32(p + at)); !st)
            return base::fail(base::format("cannot decode the image: %s", st.error().message()));
        if (type == "IEND") break;
    }
    auto image = decoder.finish();
    if (!image) return base::fail(base::format("cannot decode the image: %s", image.error().message()));
    return image;
}

DibRows dibRows(Image image) {
    DibRows rows;
    rows.width = image.width;
    rows.height = image.height;
    if (image.grey8()) {
        rows.bitCount = 8;
        rows.colorsUsed = 256;
        rows.stride = align4(image.rowBytes());
        if (rows.stride == image.rowBytes()) {
            rows.bits = std::move(image.pixels);
            return rows;
        }
        rows.bits = Bytes::zeroed(rows.stride * image.height);
        if (rows.bits.get()) greyRows(image, rows.bits.get(), rows.stride);
        return rows;
    }
    rows.bitCount = 24;
    rows.colorsUsed = 0;
    rows.stride = align4(size_t(image.width) * 3);
    rows.bits = Bytes::zeroed(rows.stride * image.height);
    if (rows.bits.get()) colourRows(image, rows.bits.get(), rows.stride);
    return rows;
}

int32_t pixelsPerMetre(int64_t dpi) {
    double v = std::round(double(dpi) / 0.0254);
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

BitmapInfo bitmapInfo(const DibRows& rows, int64_t dpi) {
    BitmapInfo bi;
    bi.width = rows.width;
    bi.height = -rows.height;
    bi.bitCount = static_cast<uint16_t>(rows.bitCount);
    bi.clrUsed = static_cast<uint32_t>(rows.colorsUsed);
    bi.xPelsPerMeter = bi.yPelsPerMeter = pixelsPerMetre(dpi);
    for (uint32_t k = 0; k < 256; ++k) bi.colors[k] = k + 256 * k + 65536 * k;
    return bi;
}

int16_t standardPaper(double width, double height) {
    struct Entry {
        double width, height;
        int16_t code;
    };
    static constexpr Entry table[] = {{210, 297, kPaperA4}, {215.9, 279.4, kPaperLetter}};
    for (const Entry& e : table)
        if (e.width == width && e.height == height) return e.code;
    return 0;
}

PaperChoice choosePaper(double width, double height) {
    auto w10 = static_cast<int64_t>(std::round(width * 10));
    auto h10 = static_cast<int64_t>(std::round(height * 10));
    int16_t upright = standardPaper(double(w10) / 10, double(h10) / 10);
    int16_t turned = standardPaper(double(h10) / 10, double(w10) / 10);
    PaperChoice c;
    c.orientation = turned && !upright ? kLandscape : kPortrait;
    if (upright || turned) {
        c.paperSize = upright ? upright : turned;
        c.fields = kFieldOrientation | kFieldPaperSize;
        return c;
    }
    c.paperLength = static_cast<int16_t>(h10);
    c.paperWidth = static_cast<int16_t>(w10);
    c.fields = kFieldOrientation | kFieldPaperSize | kFieldPaperLength | kFieldPaperWidth;
    return c;
}

double sheetMillimetres(int devicePixels, int pixelsPerInch) {
    return double(devicePixels) / double(pixelsPerInch) * 25.4;
}

bool paperFits(double width, double height, double sheetWidth, double sheetHeight) {
    // Written so that a sheet that is not a number (a driver answering zero pixels per inch) fails.
    return std::abs(sheetWidth - width) <= 0.5 && std::abs(sheetHeight - height) <= 0.5;
}

int devicePixels(double millimetres, int pixelsPerInch) {
    return static_cast<int>(std::round(millimetres / 25.4 * pixelsPerInch));
}

}  // namespace printing
