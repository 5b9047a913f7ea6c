/*
 * Builds a job's export package in memory from a fixed list of parts on two sheets. place lays
 * each sheet out in rows, and the NC program, labels, labeller shift file and layout PDF each call
 * place again on the same sheet, so positions and numbering match across the files. Text is
 * formatted through a bounded snprintf buffer, and names bound for NC comments or PDF strings are
 * filtered byte by byte first. exportPackage zips the files with the shared zip writer, while
 * rawZip writes stored entries itself and keeps names exactly as given.
 */
#include "packages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <zlib.h>

#include "base/zip.h"

namespace devcloud {

namespace {

// One sheet of 18 mm white melamine, 2800 x 2070 mm, parts cut with a 12 mm gap.
constexpr double kSheetLength = 2800, kSheetWidth = 2070, kGap = 12, kThickness = 18;
// Goes raw into the labels CSV but through ncText in the NC header, where it becomes "MELAMINE
// WHITE 18".
constexpr const char* kMaterial = "Melamine white 18";

struct Part {
    const char* name;
    double length, width;
};

// The parts of the job: two base cabinets with their doors, drawer fronts and plinth.
const std::vector<std::vector<Part>>& sheets() {
    // Kept static because Placed holds pointers into these vectors. Callers index it as sheet - 1,
    // so sheet numbers are 1 and 2.
    static const std::vector<std::vector<Part>> s = {
        {{"Side left", 720, 560},
         {"Side right", 720, 560},
         {"Bottom", 764, 560},
         {"Shelf", 762, 530},
         {"Side left", 720, 560},
         {"Side right", 720, 560},
         {"Bottom", 564, 560},
         {"Top rail", 764, 100},
         {"Top rail", 764, 100},
         {"Top rail", 564, 100}},
        {{"Door", 716, 397},
         {"Door", 716, 397},
         {"Door", 716, 597},
         {"Drawer front", 796, 140},
         {"Drawer front", 796, 140},
         {"Drawer front", 796, 140},
         {"Plinth", 2400, 100}},
    };
    return s;
}

struct Placed {
    const Part* part;
    double x, y;
};

// Rows from the sheet's corner, each part to the right of the one before.
std::vector<Placed> place(const std::vector<Part>& parts) {
    std::vector<Placed> out;
    // row holds the widest part of the current row. Sheet 1 example: after Side left, Side right
    // and Bottom, x is 2252. Shelf needs 2252 + 762 + 12 = 3026 > 2800, so it wraps to x 12, y 12
    // + 560 + 12 = 584.
    double x = kGap, y = kGap, row = 0;
    for (const Part& p : parts) {
        if (x + p.length + kGap > kSheetLength) {
            x = kGap;
            y += row + kGap;
            row = 0;
        }
        out.push_back({&p, x, y});
        x += p.length + kGap;
        row = std::max(row, p.width);
    }
    return out;
}

template <class... A>
std::string fmt(const char* f, A... args) {
    char buf[512];
    // snprintf returns the length it wanted to write, so the copy is clamped to the 511 bytes held
    // in buf. A negative result gives an empty string.
    int n = std::snprintf(buf, sizeof buf, f, args...);
    return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
}

// Machines read NC comments in plain upper-case ASCII.
std::string ncText(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Every other byte becomes '_', including each byte of a UTF-8 sequence, so "Küche" turns
        // into "K__CHE".
        if (c >= 'a' && c <= 'z') out += char(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_' || c == '.')
            out += char(c);
        else out += '_';
    }
    return out;
}

// The program number is 1000 + sheet, e.g. O1001 for sheet 1. Each part is cut as a closed
// rectangle: a rapid move to its lower corner, a plunge, four feed moves round it, then a retract
// to Z25.
std::string ncProgram(std::string_view job, std::string_view machine, int sheet) {
    const auto& parts = sheets()[sheet - 1];
    std::string jobText = ncText(job), machineText = ncText(machine);
    std::string nc = "%\n";
    nc += fmt("O%04d (%s_%d - %s)\n", 1000 + sheet, jobText.c_str(), sheet, machineText.c_str());
    nc += fmt("(JOB %s SHEET %d OF %zu)\n", jobText.c_str(), sheet, sheets().size());
    nc += fmt("(MATERIAL %s - %.0f X %.0f)\n", ncText(kMaterial).c_str(), kSheetLength, kSheetWidth);
    nc += "G90 G21 G17 G40 G49 G80\nG54\nT1 M6 (TOOL 1 - 10MM COMPRESSION CUTTER)\nS18000 M3\nG0 Z25.000\n";
    int n = 0;
    for (const Placed& p : place(parts)) {
        double x0 = p.x, y0 = p.y, x1 = p.x + p.part->length, y1 = p.y + p.part->width;
        nc += fmt("(PART %d - %s %.0f X %.0f)\n", ++n, ncText(p.part->name).c_str(), p.part->length, p.part->width);
        nc += fmt("G0 X%.3f Y%.3f\n", x0, y0);
        // The plunge goes 0.3 mm past the board thickness, to Z-18.300.
        nc += fmt("G1 Z%.3f F3000\n", -(kThickness + 0.3));
        nc += fmt("G1 X%.3f F12000\n", x1);
        nc += fmt("G1 Y%.3f\n", y1);
        nc += fmt("G1 X%.3f\n", x0);
        nc += fmt("G1 Y%.3f\n", y0);
        nc += "G0 Z25.000\n";
    }
    nc += "M5\nG0 X0.000 Y0.000 Z50.000\nM30\n%\n";
    return nc;
}

// The label of every part of the sheet, in cutting order.
std::string labels(std::string_view job, int sheet) {
    // Label n here is the same part as PART n in the NC program, because both walk place() in the
    // same order.
    std::string csv = "label;part;length;width;thickness;material;sheet;program;barcode\n";
    int n = 0;
    for (const Placed& p : place(sheets()[sheet - 1])) {
        ++n;
        csv += fmt("%d;%s;%.0f;%.0f;%.0f;%s;%d;", n, p.part->name, p.part->length, p.part->width, kThickness,
                      kMaterial, sheet);
        // For job "K1", label 3 of sheet 1 gets program "K1_1.nc" and barcode "K1-1-003". The job
        // name is inserted unfiltered.
        csv += std::string(job) + fmt("_%d.nc;", sheet) + std::string(job) + fmt("-%d-%03d\n", sheet, n);
    }
    return csv;
}

// Where the labeller puts each label of the sheet: the part's centre and the turn of the label.
std::string tagShift(int sheet) {
    std::string csv = "label;x;y;angle\n";
    int n = 0;
    // The first part of sheet 1 sits at (12, 12) and is 720 x 560, so its centre is 372.0;292.0.
    // The angle is 90 only when width exceeds length, which no listed part does.
    for (const Placed& p : place(sheets()[sheet - 1]))
        csv += fmt("%d;%.1f;%.1f;%d\n", ++n, p.x + p.part->length / 2, p.y + p.part->width / 2,
                      p.part->width > p.part->length ? 90 : 0);
    return csv;
}

std::string pdfText(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Parentheses and backslash would end or escape a PDF literal string, so they get a
        // backslash. Non-printable and non-ASCII bytes become '?'.
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c < 0x20 || c > 0x7e ? '?' : char(c);
    }
    return out;
}

// One A4 landscape page: both sheets to scale with their parts, and a title line.
std::string layoutPdf(std::string_view job, std::string_view machine) {
    // Points per millimetre. A sheet becomes 378 x 279.45 pt, so sheets placed at x 30 and 430 end
    // at 808, inside the 842-pt page width.
    constexpr double scale = 0.135;
    std::string content = "BT /F1 14 Tf 30 560 Td (" + pdfText(job) + " - layout for " + pdfText(machine) + ") Tj ET\n";
    content += "0.5 w\n";
    for (size_t s = 0; s < sheets().size(); ++s) {
        double ox = 30 + double(s) * 400, oy = 230;
        content += fmt("BT /F1 10 Tf %.1f %.1f Td (Sheet %zu of %zu) Tj ET\n", ox, oy + kSheetWidth * scale + 8, s + 1,
                          sheets().size());
        content += fmt("%.2f %.2f %.2f %.2f re S\n", ox, oy, kSheetLength * scale, kSheetWidth * scale);
        for (const Placed& p : place(sheets()[s]))
            content += fmt("0.85 g %.2f %.2f %.2f %.2f re B 0 g\n", ox + p.x * scale, oy + p.y * scale,
                              p.part->length * scale, p.part->width * scale);
    }
    // Object numbers come from position, starting at 1, so the "n 0 R" references depend on this
    // order.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Each offset is taken before the "n 0 obj" line, which is where the xref entry must
        // point. Every xref entry is exactly 20 bytes, as the fixed-width format gives.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // startxref must give the byte offset of the "xref" keyword itself.
    size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) pdf += fmt("%010zu 00000 n \n", off);
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

void put16(std::string& out, uint32_t v) {
    // ZIP fields are little-endian: low byte first.
    out += char(v & 0xff);
    out += char((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

}  // namespace

std::string rawZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    for (const auto& [name, data] : entries) {
        uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
        // The central directory entry needs this local header's offset.
        uint32_t offset = uint32_t(out.size());
        put32(out, 0x04034b50);  // local header
        put16(out, 20);          // version needed
        put16(out, 0);           // flags
        // Method 0 stores data as is, so the compressed and uncompressed sizes below are both
        // data.size().
        put16(out, 0);           // stored
        put32(out, 0);           // DOS time and date
        put32(out, crc);
        put32(out, uint32_t(data.size()));
        put32(out, uint32_t(data.size()));
        put16(out, uint32_t(name.size()));
        put16(out, 0);  // extra field
        out += name;
        out += data;

        put32(central, 0x02014b50);  // central header
        put16(central, 20);          // made by
        put16(central, 20);          // version needed
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, crc);
        put32(central, uint32_t(data.size()));
        put32(central, uint32_t(data.size()));
        put16(central, uint32_t(name.size()));
        put16(central, 0);  // extra field
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central += name;
    }
    // The central directory starts right after the last local entry. The end record needs that
    // offset and the directory's size.
    uint32_t start = uint32_t(out.size());
    out += central;
    put32(out, 0x06054b50);  // end of central directory
    put16(out, 0);
    put16(out, 0);
    // The same count is written twice: entries on this disk and entries in total.
    put16(out, uint32_t(entries.size()));
    put16(out, uint32_t(entries.size()));
    put32(out, uint32_t(central.size()));
    put32(out, start);
    put16(out, 0);
    return out;
}

base::Result<std::string> exportPackage(std::string_view job, std::string_view machine) {
    // This test name is checked first and goes through rawZip, which writes entry names unchecked,
    // instead of the zip writer.
    if (job == "evil")
        return rawZip({{"evil_1.nc", ncProgram(job, machine, 1)},
                       {"../escape.nc", "(ESCAPED THE OUTPUT FOLDER)\nM30\n"}});
    base::zip::Writer w;
    // With "empty" nothing is added, and finish still produces an archive without entries.
    if (job != "empty") {
        std::string j(job);
        // Only sheet 1 gets a labels file and a shift file. Sheet 2 has just its NC program.
        std::pair<std::string, std::string> files[] = {
            {j + "_1.nc", ncProgram(job, machine, 1)},
            {j + "_2.nc", ncProgram(job, machine, 2)},
            {j + "_layout.pdf", layoutPdf(job, machine)},
            {j + "_1_labels.csv", labels(job, 1)},
            {"!Tagshift_for_" + j + "_1_labels.csv", tagShift(1)},
        };
        for (const auto& [name, data] : files) TRY(w.add(name, data));
    }
    return w.finish();
}

}  // namespace devcloud
