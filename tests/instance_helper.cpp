// Stands in for a running copy in the instance tests: serves the command channel of the data root
// given as its argument and, once told to quit, ends a second and a half later, as a copy that
// takes its time to close its window does. Exit status 0 after a quit, 1 when the channel could
// not be opened, 3 when no quit came within a minute.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "context.h"
#include "instance.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    auto channel = instance::serveCommands(DataRoot(argv[1]), [&](std::string command) {
        std::lock_guard lock(mu);
        quit = quit || command == "quit";
        cv.notify_all();
    });
    if (!channel) return 1;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return quit; })) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return 0;
}
