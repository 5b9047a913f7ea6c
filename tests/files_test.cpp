#include "files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/fs.h"
#include "i18n.h"
#include "support/process.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(base::fs::utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Files, TempNameIsTheTargetWithBase36Nanoseconds) {
    using namespace std::chrono;
    system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'456'789LL))};
    EXPECT_EQ(files::tempName("C:\\d\\local.json", t), "C:\\d\\local.json.cwyvpeni7w9h.tmp");
    EXPECT_TRUE(std::regex_match(files::tempName("a", system_clock::now()), std::regex(R"(a\.[0-9a-z]+\.tmp)")));
}

TEST(Files, WriteAtomicReplacesAndLeavesNothingBehind) {
    TempDir dir;
    std::string target = base::fs::utf8(base::fs::path(dir.path()) / "local.json");
    ASSERT_TRUE(files::writeAtomic(target, "first"));
    ASSERT_TRUE(files::writeAtomic(target, "{\n  \"x\": 1\n}"));
    EXPECT_EQ(readFile(base::fs::path(target)), "{\n  \"x\": 1\n}");
    EXPECT_EQ(namesIn(base::fs::path(dir.path())), std::vector<std::string>{"local.json"});
}

// A rename that cannot replace the target (here: a folder stands there) keeps the old content and
// removes the temporary file.
TEST(Files, FailedRenameRemovesTheTemporaryFile) {
    TempDir dir;
    auto target = base::fs::path(dir.path()) / "shell.json";
    fs::create_directory(target);
    fs::path inside = target / "keep";
    std::ofstream(inside) << "old";
    auto r = files::writeAtomic(base::fs::utf8(target), "new");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("shell.json"), std::string::npos) << r.error().message();
    EXPECT_EQ(namesIn(base::fs::path(dir.path())), std::vector<std::string>{"shell.json"});
    EXPECT_EQ(readFile(inside), "old");
}

TEST(Files, EnsureSharedOnAFileAndOnAnExistingFolder) {
    TempDir dir;
    ASSERT_TRUE(i18n::setLang("en"));
    auto file = base::fs::path(dir.path()) / "plain";
    std::ofstream(file) << "x";
    auto r = files::ensureShared(base::fs::utf8(file));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), base::fs::utf8(file) + " is not a folder");
    EXPECT_TRUE(files::ensureShared(dir.path()));
    ASSERT_TRUE(i18n::setLang("zh-CN"));
}

// A folder that ensureShared creates is open to every user, and so is what is made inside it,
// as the platform's own tools report.
TEST(Files, EnsureSharedOpensANewFolderToAllUsers) {
    TempDir dir;
    std::string root = base::fs::utf8(base::fs::path(dir.path()) / "Tessary" / "deeper");
    ASSERT_TRUE(files::ensureShared(root));
    ASSERT_TRUE(fs::is_directory(base::fs::path(root)));
#ifdef _WIN32
    // Read back through the security API, then through the system's icacls.
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(base::fs::path(root).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    PSID users = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &users));
    bool granted = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (EqualSid(&ace->SidStart, users) && (ace->Mask & 0x1301BF) == 0x1301BF &&
            (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
            granted = true;
    }
    LocalFree(users);
    LocalFree(sd);
    // Wine accepts folder permissions but does not keep them on its drives; Windows does.
    if (!granted && GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "this system does not keep folder permissions";
    EXPECT_TRUE(granted);
    auto icacls = testsupport::run("C:\\windows\\system32\\icacls.exe", {root});
    if (icacls.status == 0 && !icacls.out.empty()) {
        EXPECT_TRUE(std::regex_search(icacls.out, std::regex(R"(\(OI\)\(CI\)\(M\))"))) << icacls.out;
    }
#else
    auto acl = testsupport::run("/usr/bin/getfacl", {"-p", root});
    ASSERT_EQ(acl.status, 0) << acl.err;
    EXPECT_NE(acl.out.find("\nother::rwx\n"), std::string::npos) << acl.out;
    EXPECT_NE(acl.out.find("\ndefault:other::rwx\n"), std::string::npos) << acl.out;
    // A file written inside inherits write access for others.
    std::string file = root + "/local.json";
    ASSERT_TRUE(files::writeAtomic(file, "{}"));
    auto facl = testsupport::run("/usr/bin/getfacl", {"-p", file});
    EXPECT_NE(facl.out.find("\nother::rw-\n"), std::string::npos) << facl.out;
#endif
}
