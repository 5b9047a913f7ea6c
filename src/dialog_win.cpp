// The Windows pickers: the common item dialog (a COM object whose methods we call by their slots)
// for folders and sets of files, the classic open dialog for one file. Each dialog lives on the
// calling worker's own thread, in a COM apartment set up for the call.
#include <windows.h>
#include <commdlg.h>
#include <shobjidl.h>

#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/win.h"
#include "dialog.h"

namespace dialog {

namespace {

using base::win::comCall;
using base::win::ComRef;

constexpr GUID clsidFileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
constexpr GUID iidFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
constexpr GUID iidShellItem = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};
// The identity every common dialog of ours presents: Windows keeps one memory of the last folder
// (and of the placement) for all of them, apart from other programs' dialogs.
constexpr GUID dialogClientGUID = {0x5B0E8F3A, 0x41C7, 0x4D2E, {0x9A, 0x6B, 0x3C, 0x10, 0x7E, 0x52, 0xD4, 0x81}};

// Method slots (0 to 2 are IUnknown's).
enum : unsigned {
    dialogShow = 3,
    dialogSetFileTypes = 4,
    dialogSetOptions = 9,
    dialogGetOptions = 10,
    dialogSetFolder = 12,
    dialogSetTitle = 17,
    dialogGetResult = 20,
    dialogSetClientGuid = 24,
    dialogGetResults = 27,
    arrayGetCount = 7,
    arrayGetItemAt = 8,
    itemGetDisplayName = 5,
};

// Dialog options.
constexpr DWORD fosNoChangeDir = 0x8;
constexpr DWORD fosPickFolders = 0x20;
constexpr DWORD fosForceFileSystem = 0x40;
constexpr DWORD fosAllowMultiSelect = 0x200;
constexpr DWORD fosPathMustExist = 0x800;
constexpr DWORD fosFileMustExist = 0x1000;

constexpr HRESULT cancelledByUser = HRESULT_FROM_WIN32(ERROR_CANCELLED);  // 0x800704C7
constexpr DWORD sigdnFileSysPath = 0x80058000;

constexpr DWORD openFileFlags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
static_assert(openFileFlags == 0x81808);
static_assert(sizeof(OPENFILENAMEW) == 152, "the full record of Windows 2000 and later, on x64");
constexpr DWORD fileBufferUnits = 4096;

uint32_t code(HRESULT hr) { return static_cast<uint32_t>(hr); }

// A failed step of the dialog: "Step = 0x800704C7".
base::Error stepFailed(std::string_view step, HRESULT hr) { return base::errorf("%s = 0x%08X", step, code(hr)); }

// The calling thread's COM apartment for one picker: single-threaded when the thread has none yet;
// a thread already in one keeps it. Only a successful initialisation (S_OK, or S_FALSE on a thread
// that already was in a single-threaded apartment) is undone on the way out: undoing a refused
// one (RPC_E_CHANGED_MODE, a thread in the multithreaded apartment) would end the caller's own
// COM use of the thread.
class Apartment {
public:
    Apartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    HRESULT hr_;
};

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) s += sep;
        s += parts[i];
    }
    return s;
}

// The file-system path of a shell item.
base::Result<std::string> itemPath(void* item) {
    wchar_t* name = nullptr;
    HRESULT hr = comCall(item, itemGetDisplayName, sigdnFileSysPath, &name);
    if (FAILED(hr)) return base::fail(stepFailed("GetDisplayName", hr));
    std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(name, CoTaskMemFree);
    return base::win::narrow(name ? name : L"");
}

// The common item dialog, on a thread in a single-threaded apartment.
base::Result<std::vector<std::string>> showOpenDialog(Owner owner, std::string_view title, std::string_view start,
                                                      bool multi, bool folders, std::string_view kind,
                                                      const std::vector<std::string>& patterns) {
    ComRef dialog;
    HRESULT hr = CoCreateInstance(clsidFileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, iidFileOpenDialog, dialog.put());
    if (FAILED(hr)) return base::fail(stepFailed("CoCreateInstance(FileOpenDialog)", hr));

    DWORD options = 0;
    hr = comCall(dialog.get(), dialogGetOptions, &options);
    if (FAILED(hr)) return base::fail(stepFailed("GetOptions", hr));
    options |= fosNoChangeDir | fosForceFileSystem | fosPathMustExist;
    if (folders) {
        options |= fosPickFolders;
    } else {
        options |= fosFileMustExist;
        const std::wstring filter = base::win::wide(joined(patterns, ";"));
        const std::wstring name = base::win::wide(kind) + L" (" + filter + L")";
        const COMDLG_FILTERSPEC type{name.c_str(), filter.c_str()};
        hr = comCall(dialog.get(), dialogSetFileTypes, 1u, &type);
        if (FAILED(hr)) return base::fail(stepFailed("SetFileTypes", hr));
    }
    if (multi) options |= fosAllowMultiSelect;
    hr = comCall(dialog.get(), dialogSetOptions, options);
    if (FAILED(hr)) return base::fail(stepFailed("SetOptions", hr));

    hr = comCall(dialog.get(), dialogSetClientGuid, &dialogClientGUID);
    if (FAILED(hr)) return base::fail(stepFailed("SetClientGuid", hr));
    const std::wstring caption = base::win::wide(title);
    hr = comCall(dialog.get(), dialogSetTitle, caption.c_str());
    if (FAILED(hr)) return base::fail(stepFailed("SetTitle", hr));

    if (!start.empty()) {
        ComRef folder;
        hr = SHCreateItemFromParsingName(base::win::wide(start).c_str(), nullptr, iidShellItem, folder.put());
        if (FAILED(hr))
            base::logf("选文件夹：起始目录 %s 打不开（0x%08X），从系统记着的位置开始", start, code(hr));
        else
            comCall(dialog.get(), dialogSetFolder, folder.get());  // a folder it cannot show is no failure
    }

    hr = comCall(dialog.get(), dialogShow, static_cast<HWND>(owner));
    if (hr == cancelledByUser) return std::vector<std::string>();
    if (FAILED(hr)) return base::fail(stepFailed("Show", hr));

    std::vector<std::string> paths;
    if (multi) {
        ComRef items;
        hr = comCall(dialog.get(), dialogGetResults, items.put());
        if (FAILED(hr)) return base::fail(stepFailed("GetResults", hr));
        DWORD count = 0;
        hr = comCall(items.get(), arrayGetCount, &count);
        if (FAILED(hr)) return base::fail(stepFailed("IShellItemArray.GetCount", hr));
        for (DWORD i = 0; i < count; ++i) {
            ComRef item;
            hr = comCall(items.get(), arrayGetItemAt, i, item.put());
            if (FAILED(hr)) return base::fail(base::errorf("IShellItemArray.GetItemAt(%d) = 0x%08X", i, code(hr)));
            auto path = itemPath(item.get());
            if (!path) return base::fail(path.error());
            paths.push_back(std::move(*path));
        }
        return paths;
    }
    ComRef item;
    hr = comCall(dialog.get(), dialogGetResult, item.put());
    if (FAILED(hr)) return base::fail(stepFailed("GetResult", hr));
    auto path = itemPath(item.get());
    if (!path) return base::fail(path.error());
    paths.push_back(std::move(*path));
    return paths;
}

}  // namespace

base::Result<std::vector<std::string>> openDialog(Owner owner, std::string_view title, std::string_view start,
                                                  bool multi, bool folders, std::string_view kind,
                                                  const std::vector<std::string>& patterns) {
    Apartment apartment;
    return showOpenDialog(owner, title, start, multi, folders, kind, patterns);
}

std::wstring openFilter(std::string_view kind, std::string_view pattern) {
    const std::wstring p = base::win::wide(pattern);
    std::wstring filter = base::win::wide(kind) + L" (" + p + L")";
    filter += L'\0';
    filter += p;
    filter += L'\0';
    filter += L'\0';
    return filter;
}

base::Result<std::string> openFileDialog(Owner owner, std::string_view title, std::string_view start,
                                         std::string_view kind, std::string_view pattern) {
    Apartment apartment;
    const std::wstring filter = openFilter(kind, pattern);
    const std::wstring caption = base::win::wide(title);
    const std::wstring folder = base::win::wide(start);
    std::wstring file(fileBufferUnits, L'\0');

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = static_cast<HWND>(owner);
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = fileBufferUnits;
    if (!start.empty()) ofn.lpstrInitialDir = folder.c_str();
    ofn.lpstrTitle = caption.c_str();
    ofn.Flags = openFileFlags;
    if (GetOpenFileNameW(&ofn)) return base::win::narrow(file.c_str());

    // No extended error: the user cancelled.
    if (DWORD err = CommDlgExtendedError(); err != 0)
        return base::fail(base::errorf("选文件的对话框出错（CommDlgExtendedError %#x）", static_cast<unsigned>(err)));
    return std::string();
}

}  // namespace dialog
