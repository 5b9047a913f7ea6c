// The GTK main loop driven by a test or benchmark on Linux until something has happened.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace testsupport {

// Runs the main loop until `done` holds or `limit` has passed; whether it holds.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool expired = false;
    guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer p) {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    return done();
}

}  // namespace testsupport
