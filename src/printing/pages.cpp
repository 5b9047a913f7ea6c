#include "printing/pages.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"

// The PNG decoder: stb_image, PNG only, from memory. Its reasons stay in a thread-local slot, so
// pages can be decoded on several workers at once.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

namespace printing {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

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

// What the header says and whether a transparent colour is given.
struct PngShape {
    int colourType = 0;
    int depth = 0;
    bool transparency = false;
};

// Walks the chunks from the signature to IEND, checking lengths and CRCs (the decoder does not).
base::Result<PngShape> checkStructure(std::string_view file) {
    if (!file.starts_with(kSignature)) return base::fail("not a PNG file (bad signature)");
    const auto* p = reinterpret_cast<const uint8_t*>(file.data());
    size_t at = kSignature.size();
    PngShape shape;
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
            shape.depth = p[at + 16];
            shape.colourType = p[at + 17];
            if (!depthFits(shape.colourType, shape.depth))
                return base::fail(base::format("colour type %d with bit depth %d", shape.colourType, shape.depth));
        }
        if (type == "tRNS") shape.transparency = true;
        at += 12 + size_t(length);
        if (type == "IEND") return shape;
    }
}

// Samples per pixel of the decoded image: grey, grey and alpha, colour, colour and alpha.
int channelsOf(const PngShape& s) {
    bool alpha = s.colourType == 4 || s.colourType == 6 || s.transparency;
    bool colour = s.colourType == 2 || s.colourType == 3 || s.colourType == 6;
    return (colour ? 3 : 1) + (alpha ? 1 : 0);
}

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

base::Result<Image> decodePng(std::string_view file) {
    PngShape shape = TRY(checkStructure(file));
    if (file.size() > size_t(std::numeric_limits<int>::max())) return base::fail("the file is too large");
    Image img;
    img.channels = channelsOf(shape);
    img.depth = shape.depth == 16 ? 16 : 8;
    const auto* data = reinterpret_cast<const stbi_uc*>(file.data());
    int len = static_cast<int>(file.size()), inFile = 0;
    void* pixels = img.depth == 16
                       ? static_cast<void*>(stbi_load_16_from_memory(data, len, &img.width, &img.height, &inFile,
                                                                     img.channels))
                       : static_cast<void*>(stbi_load_from_memory(data, len, &img.width, &img.height, &inFile,
                                                                  img.channels));
    if (!pixels) return base::fail(base::format("cannot decode the image: %s", stbi_failure_reason()));
    img.pixels.data.reset(static_cast<uint8_t*>(pixels));
    img.pixels.size = img.rowBytes() * img.height;
    return img;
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
