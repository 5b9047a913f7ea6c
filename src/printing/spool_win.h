// The winspool and GDI calls of the Windows printing, gathered in one table: the printing reaches
// the system only through it, so that a test can put recording stand-ins in its place and watch
// the order of the calls, the abort of a failed document and the release of every handle.
#pragma once

#include <windows.h>
#include <winspool.h>

#include <string_view>
#include <vector>

#include "base/error.h"

namespace printing {

struct WinCalls {
    decltype(&::OpenPrinterW) openPrinter = ::OpenPrinterW;
    decltype(&::ClosePrinter) closePrinter = ::ClosePrinter;
    decltype(&::StartDocPrinterW) startDocPrinter = ::StartDocPrinterW;
    decltype(&::StartPagePrinter) startPagePrinter = ::StartPagePrinter;
    decltype(&::WritePrinter) writePrinter = ::WritePrinter;
    decltype(&::EndPagePrinter) endPagePrinter = ::EndPagePrinter;
    decltype(&::EndDocPrinter) endDocPrinter = ::EndDocPrinter;
    decltype(&::EnumPrintersW) enumPrinters = ::EnumPrintersW;
    decltype(&::GetDefaultPrinterW) getDefaultPrinter = ::GetDefaultPrinterW;
    decltype(&::DocumentPropertiesW) documentProperties = ::DocumentPropertiesW;
    decltype(&::CreateDCW) createDC = ::CreateDCW;
    decltype(&::DeleteDC) deleteDC = ::DeleteDC;
    decltype(&::GetDeviceCaps) getDeviceCaps = ::GetDeviceCaps;
    decltype(&::SetStretchBltMode) setStretchBltMode = ::SetStretchBltMode;
    decltype(&::StartDocW) startDoc = ::StartDocW;
    decltype(&::StartPage) startPage = ::StartPage;
    decltype(&::StretchDIBits) stretchDIBits = ::StretchDIBits;
    decltype(&::EndPage) endPage = ::EndPage;
    decltype(&::EndDoc) endDoc = ::EndDoc;
    decltype(&::AbortDoc) abortDoc = ::AbortDoc;
};

// The calls in use; the real system's unless a test replaced them.
extern WinCalls winCalls;

// The printer's complete DEVMODEW record (public and driver part as one block), set to a paper of
// w × h millimetres and merged and checked by the driver.
base::Result<std::vector<BYTE>> devmode(std::string_view printer, double width, double height);

}  // namespace printing
