#include "printing/pages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"

// The reference decoder the page images are compared with (built in support/stbimage.cpp).
#include "support/stbimage.h"

namespace fs = std::filesystem;
using namespace printing;

namespace {

const fs::path kPngSuite = base::fs::path(OMBREL_SOURCE_DIR "/../shared/fixtures/png");

std::string fixture(const std::string& name) { return base::fs::readFile(base::fs::utf8(kPngSuite / name)).value(); }

// An image of the given shape whose samples are `samples` in order (16-bit ones as numbers).
Image imageOf(int width, int height, int channels, int depth, const std::vector<uint32_t>& samples) {
    Image img = Image::blank(width, height, channels, depth);
    EXPECT_EQ(samples.size(), size_t(width) * height * channels);
    for (size_t i = 0; i < samples.size(); ++i) {
        if (depth == 16)
            reinterpret_cast<uint16_t*>(img.pixels.get())[i] = uint16_t(samples[i]);
        else
            img.pixels.get()[i] = uint8_t(samples[i]);
    }
    return img;
}

std::vector<uint8_t> bytesOf(const DibRows& rows) {
    return std::vector<uint8_t>(rows.bits.get(), rows.bits.get() + rows.stride * rows.height);
}

}  // namespace

// Rows start at multiples of four bytes; the filling bytes are zero.
TEST(DibRows, GreyRowsAreWholeRowsPaddedToFourBytes) {
    DibRows rows = dibRows(imageOf(5, 2, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(rows.bitCount, 8);
    EXPECT_EQ(rows.colorsUsed, 256);
    EXPECT_EQ(rows.stride, 8u);
    EXPECT_EQ(bytesOf(rows), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 9, 10, 0, 0, 0}));

    DibRows aligned = dibRows(imageOf(4, 2, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(aligned.stride, 4u);
    EXPECT_EQ(bytesOf(aligned), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(DibRows, ColourRowsAreBlueGreenRedPaddedToFourBytes) {
    std::vector<uint32_t> samples;
    for (int i = 0; i < 5; ++i)
        samples.insert(samples.end(), {uint32_t(10 * i), uint32_t(10 * i + 1), uint32_t(10 * i + 2)});
    DibRows rows = dibRows(imageOf(5, 1, 3, 8, samples));
    EXPECT_EQ(rows.bitCount, 24);
    EXPECT_EQ(rows.colorsUsed, 0);
    EXPECT_EQ(rows.stride, 16u);
    EXPECT_EQ(bytesOf(rows),
              (std::vector<uint8_t>{2, 1, 0, 12, 11, 10, 22, 21, 20, 32, 31, 30, 42, 41, 40, 0}));
}

// One pixel of each kind of image through the colour model: 16-bit colour premultiplied by alpha,
// high bytes as blue, green, red.
TEST(DibRows, EveryOtherImageGoesThroughPremultipliedColour) {
    struct Case {
        const char* what;
        int channels, depth;
        std::vector<uint32_t> pixel;
        std::vector<uint8_t> bgr;
    } cases[] = {
        {"opaque colour", 3, 8, {200, 100, 50}, {50, 100, 200}},
        {"opaque colour with alpha", 4, 8, {200, 100, 50, 255}, {50, 100, 200}},
        {"transparent prints black", 4, 8, {255, 255, 255, 0}, {0, 0, 0}},
        {"half transparent red", 4, 8, {255, 0, 0, 128}, {0, 0, 128}},
        {"grey with alpha", 2, 8, {200, 255}, {200, 200, 200}},
        {"transparent grey", 2, 8, {200, 0}, {0, 0, 0}},
        {"16-bit grey takes the high byte", 1, 16, {0x12ff}, {0x12, 0x12, 0x12}},
        {"16-bit colour", 3, 16, {0xabcd, 0x1234, 0x00ff}, {0x00, 0x12, 0xab}},
        {"16-bit colour with alpha", 4, 16, {0xffff, 0x8000, 0x0100, 0x8000}, {0x00, 0x40, 0x80}},
    };
    for (const Case& c : cases) {
        DibRows rows = dibRows(imageOf(1, 1, c.channels, c.depth, c.pixel));
        EXPECT_EQ(rows.bitCount, 24) << c.what;
        EXPECT_EQ(rows.stride, 4u) << c.what;
        EXPECT_EQ(bytesOf(rows), (std::vector<uint8_t>{c.bgr[0], c.bgr[1], c.bgr[2], 0})) << c.what;
    }
}

TEST(BitmapInfo, HeaderOfTheRowsWithTheGreyRamp) {
    DibRows grey = dibRows(Image::blank(800, 1200, 1, 8));
    BitmapInfo bi = bitmapInfo(grey, 203);
    EXPECT_EQ(bi.size, 40u);
    EXPECT_EQ(bi.width, 800);
    EXPECT_EQ(bi.height, -1200);
    EXPECT_EQ(bi.planes, 1);
    EXPECT_EQ(bi.bitCount, 8);
    EXPECT_EQ(bi.compression, 0u);
    EXPECT_EQ(bi.sizeImage, 0u);
    EXPECT_EQ(bi.xPelsPerMeter, 7992);
    EXPECT_EQ(bi.yPelsPerMeter, 7992);
    EXPECT_EQ(bi.clrUsed, 256u);
    EXPECT_EQ(bi.clrImportant, 0u);
    for (uint32_t k = 0; k < 256; ++k) ASSERT_EQ(bi.colors[k], k * 0x010101u) << k;

    BitmapInfo colour = bitmapInfo(dibRows(Image::blank(3, 2, 4, 8)), 300);
    EXPECT_EQ(colour.bitCount, 24);
    EXPECT_EQ(colour.clrUsed, 0u);
    EXPECT_EQ(colour.height, -2);
    EXPECT_EQ(colour.xPelsPerMeter, 11811);
    EXPECT_EQ(colour.colors[200], 200u * 0x010101u);
}

TEST(BitmapInfo, PixelsPerMetreRoundHalfAwayFromZero) {
    EXPECT_EQ(pixelsPerMetre(203), 7992);
    EXPECT_EQ(pixelsPerMetre(300), 11811);
    EXPECT_EQ(pixelsPerMetre(600), 23622);
    EXPECT_EQ(pixelsPerMetre(0), 0);
    EXPECT_EQ(pixelsPerMetre(int64_t(1) << 40), std::numeric_limits<int32_t>::max());
}

// The paper record's decisions for the sizes a page sends.
TEST(Devmode, SizeAndOrientationOfThePaper) {
    struct Case {
        double width, height;
        PaperChoice want;
    } cases[] = {
        {210, 297, {kPortrait, kPaperA4, 0, 0, 0x3}},
        {297, 210, {kLandscape, kPaperA4, 0, 0, 0x3}},
        {215.9, 279.4, {kPortrait, kPaperLetter, 0, 0, 0x3}},
        {279.4, 215.9, {kLandscape, kPaperLetter, 0, 0, 0x3}},
        {210.04, 297, {kPortrait, kPaperA4, 0, 0, 0x3}},
        {210.05, 297, {kPortrait, 0, 2970, 2101, 0xF}},
        {100, 150, {kPortrait, 0, 1500, 1000, 0xF}},
        {150, 100, {kPortrait, 0, 1000, 1500, 0xF}},
        {57.15, 31.75, {kPortrait, 0, 318, 572, 0xF}},
    };
    for (const Case& c : cases) EXPECT_EQ(choosePaper(c.width, c.height), c.want) << c.width << " x " << c.height;
}

TEST(Devmode, StandardPaperKeysCompareExactly) {
    EXPECT_EQ(standardPaper(210, 297), kPaperA4);
    EXPECT_EQ(standardPaper(215.9, 279.4), kPaperLetter);
    EXPECT_EQ(standardPaper(2159.0 / 10, 2794.0 / 10), kPaperLetter);
    EXPECT_EQ(standardPaper(210.04, 297), 0);
    EXPECT_EQ(standardPaper(297, 210), 0);
}

// Each side of the driver's sheet may differ by up to 0.5 mm, no more.
TEST(PaperCheck, WithinHalfAMillimetreOnEachSide) {
    struct Case {
        double sheetWidth, sheetHeight;
        bool fits;
    } cases[] = {
        {100, 150, true},      {100.5, 150, true},   {99.5, 150, true},   {100, 150.5, true},
        {100, 149.5, true},    {100.5, 150.5, true}, {100.51, 150, false}, {99.49, 150, false},
        {100, 150.51, false},  {101.6, 152.4, false}, {150, 100, false},
        {std::nan(""), 150, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(paperFits(100, 150, c.sheetWidth, c.sheetHeight), c.fits) << c.sheetWidth << " x " << c.sheetHeight;
}

TEST(PaperCheck, SheetAndDeviceSizes) {
    EXPECT_DOUBLE_EQ(sheetMillimetres(1200, 300), 101.6);
    EXPECT_DOUBLE_EQ(sheetMillimetres(812, 203), 101.6);
    EXPECT_FALSE(paperFits(100, 150, sheetMillimetres(1200, 300), sheetMillimetres(1800, 300)));
    EXPECT_TRUE(paperFits(100, 150, sheetMillimetres(799, 203), sheetMillimetres(1199, 203)));
    EXPECT_EQ(devicePixels(100, 203), 799);
    EXPECT_EQ(devicePixels(150, 203), 1199);
    EXPECT_EQ(devicePixels(210, 600), 4961);
    EXPECT_EQ(devicePixels(25.4, 300), 300);
}

// ---- PNG decoding over the whole PngSuite ----------------------------------------------------------

namespace {

// What the suite's file name and content say: colour type and bit depth from the name
// (…n0g08, …i3p04, …), transparency when the file carries a tRNS chunk.
struct Expected {
    int colourType, depth;
    bool transparency;
};

Expected expectedOf(const std::string& name, const std::string& bytes) {
    size_t at = name.find_first_of("0123456", 3);
    return {name[at] - '0', std::stoi(name.substr(at + 2, 2)), bytes.find("tRNS") != std::string::npos};
}

}  // namespace

TEST(PngSuite, ValidFilesDecodeAndTakeTheirPath) {
    int decoded = 0;
    for (const auto& entry : fs::directory_iterator(kPngSuite)) {
        std::string name = base::fs::utf8(entry.path().filename());
        if (entry.path().extension() != ".png" || name.starts_with("x")) continue;
        std::string bytes = fixture(name);
        auto img = decodePng(bytes);
        ASSERT_TRUE(img) << name << ": " << img.error().message();
        Expected want = expectedOf(name, bytes);
        bool greyPath = want.colourType == 0 && want.depth <= 8 && !want.transparency;
        EXPECT_EQ(img->grey8(), greyPath) << name;
        EXPECT_EQ(img->depth, want.depth == 16 ? 16 : 8) << name;
        if (name.starts_with("s") && name[1] >= '0' && name[1] <= '9') {
            int side = std::stoi(name.substr(1, 2));
            EXPECT_EQ(img->width, side) << name;
            EXPECT_EQ(img->height, side) << name;
        }
        DibRows rows = dibRows(std::move(*img));
        EXPECT_EQ(rows.bitCount, greyPath ? 8 : 24) << name;
        EXPECT_NE(rows.bits.get(), nullptr) << name;
        ++decoded;
    }
    EXPECT_GT(decoded, 150);
}

// Interlaced files hold the same picture as their plain twins.
TEST(PngSuite, InterlacedFilesDecodeLikeTheirPlainTwins) {
    for (const char* kind : {"0g01", "0g02", "0g04", "0g08", "0g16", "2c08", "2c16", "3p01", "3p02", "3p04", "3p08",
                             "4a08", "4a16", "6a08", "6a16"}) {
        auto plain = decodePng(fixture(std::string("basn") + kind + ".png"));
        auto interlaced = decodePng(fixture(std::string("basi") + kind + ".png"));
        ASSERT_TRUE(plain && interlaced) << kind;
        ASSERT_EQ(plain->pixels.size, interlaced->pixels.size) << kind;
        EXPECT_EQ(std::memcmp(plain->pixels.get(), interlaced->pixels.get(), plain->pixels.size), 0) << kind;
    }
}

// Low bit depths come out as full 8-bit grey: black stays 0, white becomes 255.
TEST(PngSuite, LowBitDepthGreyIsScaledToEightBits) {
    auto one = decodePng(fixture("basn0g01.png"));
    ASSERT_TRUE(one);
    for (size_t i = 0; i < one->pixels.size; ++i) ASSERT_TRUE(one->pixels.get()[i] == 0 || one->pixels.get()[i] == 255);
    auto two = decodePng(fixture("basn0g02.png"));
    ASSERT_TRUE(two);
    for (size_t i = 0; i < two->pixels.size; ++i) ASSERT_EQ(two->pixels.get()[i] % 0x55, 0);
}

TEST(PngSuite, CorruptFilesAreRefused) {
    int refused = 0;
    for (const auto& entry : fs::directory_iterator(kPngSuite)) {
        std::string name = base::fs::utf8(entry.path().filename());
        if (!name.starts_with("x")) continue;
        auto img = decodePng(fixture(name));
        ASSERT_FALSE(img) << name << " decoded";
        EXPECT_FALSE(img.error().message().empty()) << name;
        ++refused;
    }
    EXPECT_EQ(refused, 14);
}

TEST(PngSuite, BrokenChunksAreNamed) {
    std::string good = fixture("basn0g08.png");
    struct Case {
        const char* what;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"empty", "", "bad signature"},
        {"cut after the signature", good.substr(0, 8), "unexpected end"},
        {"cut inside the data", good.substr(0, good.size() / 2), "longer than the file"},
        {"no IEND", good.substr(0, good.size() - 12), "unexpected end"},
        {"IHDR CRC", [&] { std::string b = good; b[29] ^= 1; return b; }(), "\"IHDR\": CRC mismatch"},
        {"not a PNG at all", "GIF89a\x01\x00\x01\x00", "bad signature"},
    };
    for (const Case& c : cases) {
        auto img = decodePng(c.bytes);
        ASSERT_FALSE(img) << c.what;
        EXPECT_NE(img.error().message().find(c.says), std::string::npos) << c.what << ": " << img.error().message();
    }
}

// ---- The decoder beside the reference decoder ---------------------------------------------------------

namespace {

// What the reference decoder makes of a file, with its own choice of channels and sample size.
struct Reference {
    int width = 0, height = 0, channels = 0, depth = 8;
    std::vector<uint8_t> pixels;
};

std::optional<Reference> reference(const std::string& png) {
    const auto* data = reinterpret_cast<const stbi_uc*>(png.data());
    int len = int(png.size()), fileChannels = 0;
    Reference r;
    r.depth = stbi_is_16_bit_from_memory(data, len) ? 16 : 8;
    void* pixels = r.depth == 16
                       ? static_cast<void*>(stbi_load_16_from_memory(data, len, &r.width, &r.height, &fileChannels, 0))
                       : static_cast<void*>(stbi_load_from_memory(data, len, &r.width, &r.height, &fileChannels, 0));
    if (!pixels) return std::nullopt;
    r.channels = fileChannels;
    size_t size = size_t(r.width) * r.height * r.channels * (r.depth / 8);
    r.pixels.assign(static_cast<uint8_t*>(pixels), static_cast<uint8_t*>(pixels) + size);
    stbi_image_free(pixels);
    return r;
}

// Decodes `png` with both decoders and compares shape and every byte.
void expectLikeReference(const std::string& png, const std::string& what) {
    auto want = reference(png);
    ASSERT_TRUE(want) << what << ": the reference refuses it: " << stbi_failure_reason();
    auto got = decodePng(png);
    ASSERT_TRUE(got) << what << ": " << got.error().message();
    EXPECT_EQ(got->width, want->width) << what;
    EXPECT_EQ(got->height, want->height) << what;
    EXPECT_EQ(got->channels, want->channels) << what;
    EXPECT_EQ(got->depth, want->depth) << what;
    ASSERT_EQ(got->pixels.size, want->pixels.size()) << what;
    size_t differ = 0;
    while (differ < want->pixels.size() && got->pixels.get()[differ] == want->pixels[differ]) ++differ;
    EXPECT_EQ(differ, want->pixels.size()) << what << ": first difference at byte " << differ;
}

// ---- PNG files of the tests' own making ----

std::string bigEndian(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string chunk(std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return bigEndian(uint32_t(data.size())) + body + bigEndian(uint32_t(crc));
}

std::string header(uint32_t width, uint32_t height, int depth, int colourType, int interlace = 0, int method = 0) {
    return chunk("IHDR", bigEndian(width) + bigEndian(height) +
                             std::string{char(depth), char(colourType), char(method), 0, char(interlace)});
}

// The rows (each with its filter byte) compressed into IDAT chunks of at most `piece` bytes.
std::string imageData(const std::string& rows, size_t piece = 1 << 20) {
    uLongf size = compressBound(uLong(rows.size()));
    std::string packed(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
                        uLong(rows.size()), 9),
              Z_OK);
    packed.resize(size);
    std::string chunks;
    for (size_t at = 0; at < packed.size(); at += piece) chunks += chunk("IDAT", packed.substr(at, piece));
    return chunks;
}

std::string pngOf(std::initializer_list<std::string> chunks) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    for (const std::string& c : chunks) png += c;
    return png + chunk("IEND", "");
}

// Filters one row of `bpp` bytes per pixel with `type`, as an encoder does, before the row `prior`.
std::string filtered(int type, const std::string& row, const std::string& prior, size_t bpp) {
    std::string out(1, char(type));
    for (size_t i = 0; i < row.size(); ++i) {
        int a = i >= bpp ? uint8_t(row[i - bpp]) : 0, b = uint8_t(prior[i]), c = i >= bpp ? uint8_t(prior[i - bpp]) : 0;
        int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        int predict[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
        out += char(uint8_t(row[i]) - predict[type]);
    }
    return out;
}

// Rows of `rowBytes` bytes of a picture that shifts by pixel and row (so every filter has work), row y
// filtered with type y mod 5, the first row against zeros. `bpp`: bytes per whole pixel, at least one.
std::string picture(size_t rowBytes, uint32_t height, size_t bpp) {
    std::string rows, prior(rowBytes, '\0');
    for (uint32_t y = 0; y < height; ++y) {
        std::string row(rowBytes, '\0');
        for (size_t i = 0; i < row.size(); ++i) row[i] = char((i * 7 + y * 13 + (i / bpp) * (y % 3)) & 0xff);
        if (y % 17 < 6) std::fill(row.begin(), row.end(), char(y));  // runs that reach across rows
        rows += filtered(int(y % 5), row, prior, bpp);
        prior = row;
    }
    return rows;
}

// The filtered rows of a plain (not interlaced) image of that shape.
std::string pictureOf(uint32_t width, uint32_t height, int depth, int samples) {
    size_t bits = size_t(samples) * size_t(depth);
    return picture((width * bits + 7) / 8, height, std::max<size_t>(1, bits / 8));
}

}  // namespace

// Every file of the suite comes out as the reference decoder gives it: channels, sample size and
// every byte (all colour types and bit depths, the five filters, interlaced and split data).
TEST(PngSuite, EveryFileDecodesAsTheReferenceDoes) {
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(kPngSuite)) {
        std::string name = base::fs::utf8(entry.path().filename());
        if (entry.path().extension() != ".png" || name.starts_with("x")) continue;
        expectLikeReference(fixture(name), name);
        ++compared;
    }
    EXPECT_GT(compared, 150);
}

// Larger images than the suite's, with the data cut into chunks at every kind of boundary: in the
// middle of a row, of a deflate block, one byte at a time.
TEST(PngDecoding, RowsAcrossChunkBoundariesDecodeAsTheReferenceDoes) {
    struct Case {
        const char* what;
        uint32_t width, height;
        int depth, colourType, samples;
        size_t piece;
    } cases[] = {
        {"8-bit grey, one chunk", 803, 120, 8, 0, 1, 1 << 20},
        {"8-bit grey, 1-byte chunks", 203, 61, 8, 0, 1, 1},
        {"colour, 1000-byte chunks", 301, 97, 8, 2, 3, 1000},
        {"16-bit colour and alpha, 7-byte chunks", 129, 64, 16, 6, 4, 7},
        {"16-bit grey and alpha, 4096-byte chunks", 640, 80, 16, 4, 2, 4096},
        {"2-bit grey, 13-byte chunks", 517, 50, 2, 0, 1, 13},
    };
    for (const Case& c : cases) {
        std::string rows = pictureOf(c.width, c.height, c.depth, c.samples);
        expectLikeReference(pngOf({header(c.width, c.height, c.depth, c.colourType), imageData(rows, c.piece)}),
                            c.what);
    }
}

// Files that bend the rules in ways the reference takes: they decode as it decodes them.
TEST(PngDecoding, TolerableFilesDecodeAsTheReferenceDoes) {
    std::string grey = pictureOf(9, 7, 8, 1), rgb = pictureOf(9, 7, 8, 3), indices = pictureOf(9, 7, 4, 1);
    std::string palette;
    for (int i = 0; i < 16; ++i) palette += {char(i * 16), char(255 - i * 16), char(i * 3)};
    struct Case {
        const char* what;
        std::string png;
    } cases[] = {
        {"unknown ancillary chunks",
         pngOf({header(9, 7, 8, 0), chunk("abCd", "x"), imageData(grey), chunk("zzZz", "")})},
        {"data beyond the last row", pngOf({header(9, 6, 8, 0), imageData(grey)})},
        {"an empty data chunk first", pngOf({header(9, 7, 8, 0), chunk("IDAT", ""), imageData(grey)})},
        {"a suggested palette in a colour image", pngOf({header(9, 7, 8, 2), chunk("PLTE", palette), imageData(rgb)})},
        {"a transparent grey", pngOf({header(9, 7, 8, 0), chunk("tRNS", std::string("\0\x0d", 2)), imageData(grey)})},
        {"a transparent colour given in 16 bits of an 8-bit image",
         pngOf({header(9, 7, 8, 2), chunk("tRNS", std::string("\x01\x0d\x02\x14\x03\x1b", 6)), imageData(rgb)})},
        {"transparency for part of the palette",
         pngOf({header(9, 7, 4, 3), chunk("PLTE", palette), chunk("tRNS", "\x10\x80\xff"), imageData(indices)})},
    };
    for (const Case& c : cases) expectLikeReference(c.png, c.what);
}

// An index past the end of the palette is black (the reference leaves such pixels undefined).
TEST(PngDecoding, IndicesPastThePaletteAreBlack) {
    std::string rows("\0\x00\x05", 3);
    auto img = decodePng(pngOf({header(2, 1, 8, 3), chunk("PLTE", "\xff\x10\x20"), imageData(rows)}));
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->channels, 3);
    EXPECT_EQ(std::vector<uint8_t>(img->pixels.get(), img->pixels.get() + 6),
              (std::vector<uint8_t>{0xff, 0x10, 0x20, 0, 0, 0}));
}

// What the decoder refuses after the structure check has passed, and the reason it gives.
TEST(PngDecoding, BrokenImagesAreRefusedWithTheirReason) {
    std::string grey = imageData(pictureOf(4, 4, 8, 1)), indices = imageData(pictureOf(4, 4, 8, 1));
    std::string badFilter = imageData(std::string(1, '\x05') + std::string(4, '\0') + pictureOf(4, 3, 8, 1));
    std::string twoColours = chunk("PLTE", std::string("\0\0\0\xff\xff\xff", 6));
    struct Case {
        const char* what;
        std::string png;
        const char* says;
    } cases[] = {
        {"unknown critical chunk", pngOf({header(4, 4, 8, 0), chunk("ABCD", "x"), grey}), "unknown critical chunk"},
        {"no pixels", pngOf({header(0, 4, 8, 0), grey}), "has no pixels"},
        {"a side too long", pngOf({header((1u << 24) + 1, 1, 8, 0), grey}), "too large"},
        {"too many pixels", pngOf({header(1u << 24, 1u << 24, 16, 6), grey}), "too large"},
        {"compression method", pngOf({header(4, 4, 8, 0, 0, 1), grey}), "compression method"},
        {"interlace method", pngOf({header(4, 4, 8, 0, 2), grey}), "interlace method"},
        {"second header", pngOf({header(4, 4, 8, 0), header(4, 4, 8, 0), grey}), "second header"},
        {"no image data", pngOf({header(4, 4, 8, 0)}), "no image data"},
        {"image data cut short", pngOf({header(4, 5, 8, 0), grey}), "ends before the last row"},
        {"unknown filter type", pngOf({header(4, 4, 8, 0), badFilter}), "unknown filter type 5"},
        {"not deflate", pngOf({header(4, 4, 8, 0), chunk("IDAT", "\x78\x9c\xff\xff\xff\xff")}), "image data: "},
        {"palette image without palette", pngOf({header(4, 4, 8, 3), indices}), "without its palette"},
        {"palette after the data", pngOf({header(4, 4, 8, 3), indices, twoColours}), "without its palette"},
        {"second palette after the data", pngOf({header(4, 4, 8, 3), twoColours, indices, twoColours}),
         "palette comes after the image data"},
        {"invalid palette", pngOf({header(4, 4, 8, 3), chunk("PLTE", "\1\2\3\4"), indices}), "invalid palette"},
        {"transparency before the palette", pngOf({header(4, 4, 8, 3), chunk("tRNS", "\x80"), twoColours, indices}),
         "before the palette"},
        {"transparency longer than the palette",
         pngOf({header(4, 4, 8, 3), twoColours, chunk("tRNS", "\x80\x80\x80"), indices}), "longer than the palette"},
        {"transparent colour with alpha", pngOf({header(4, 4, 8, 4), chunk("tRNS", std::string(2, '\0')), grey}),
         "in an image with alpha"},
        {"transparent colour of the wrong length",
         pngOf({header(4, 4, 8, 2), chunk("tRNS", std::string(2, '\0')), grey}), "wrong length"},
        {"transparency after the data", pngOf({header(4, 4, 8, 0), grey, chunk("tRNS", std::string(2, '\0'))}),
         "after the image data"},
    };
    for (const Case& c : cases) {
        auto img = decodePng(c.png);
        ASSERT_FALSE(img) << c.what;
        EXPECT_NE(img.error().message().find("cannot decode the image: "), std::string::npos) << c.what;
        EXPECT_NE(img.error().message().find(c.says), std::string::npos) << c.what << ": " << img.error().message();
    }
}
