// Entry point: reads the command line, chooses the mode and runs it.
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli.h"
#include "desktop.h"
#include "i18n.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/win.h"
#endif

namespace {

std::vector<std::string> commandLine(int argc, char** argv) {
    std::vector<std::string> args;
#ifdef _WIN32
    // The narrow argv of the C runtime is in the ANSI code page; take the UTF-16 command line.
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 1; wargv && i < n; ++i) args.push_back(base::win::narrow(wargv[i]));
    if (wargv) LocalFree(wargv);
#else
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#endif
    return args;
}

int run(const std::vector<std::string>& args) {
    const cli::Options defaults = cli::defaults();
    cli::Parsed parsed = cli::parse(args, defaults);
    switch (parsed.outcome) {
    case cli::Parsed::Outcome::help:
        std::fputs(cli::usage(defaults).c_str(), stdout);
        return 0;
    case cli::Parsed::Outcome::malformed:
        std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), cli::usage(defaults).c_str());
        return 2;
    case cli::Parsed::Outcome::run:
        break;
    }
    const cli::Options& o = parsed.options;

    if (o.install || o.uninstall) {
        base::logTo(o.data);
        base::logf("%s：这个版本还不能安装或卸载", o.install ? "--install" : "--uninstall");
        std::fprintf(stderr, "ombrel: this build cannot install or uninstall yet\n");
        return 1;
    }
    if (o.registerProtocol) {
        if (auto r = desktop::registerProtocol(); !r) {
            desktop::messageBox(nullptr, i18n::tr("app"), r.error().message());
            return 1;
        }
        return 0;
    }

    std::string command = cli::command(o);
    base::logTo(o.data);
    base::logf("启动命令：%s（这个版本还不能打开窗口）", command);
    std::fprintf(stderr, "ombrel: this build cannot open the window yet\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::fflush(stdout);
    return run(commandLine(argc, argv));
}
