// Jobs of the drawing service: the job archive is posted, the job is polled with fixed pauses and a
// bounded tolerance for a lost connection until it is done, has failed or was cancelled, every
// record of a job still under way goes to a progress callback, a cancelled job is dropped at the
// service, and the service's error bodies become readable messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "qid/jobrecord.h"

namespace qid {

// The timing of a job. The defaults are the service's contract; tests shorten them.
struct JobTiming {
    std::chrono::milliseconds pollEvery{1500};                        // pause before every poll
    std::chrono::milliseconds pollOffline{std::chrono::minutes(2)};   // polls failing to reach the service
    std::chrono::milliseconds jobTimeout{std::chrono::minutes(30)};   // under way, from the start of polling
    std::chrono::milliseconds uploadLimit{std::chrono::minutes(5)};   // the POST of the archive
    std::chrono::milliseconds pollLimit{std::chrono::seconds(30)};    // each GET of the job
    std::chrono::milliseconds cancelLimit{std::chrono::seconds(15)};  // the DELETE of a cancelled job
};

// The cancellation of one import: cancelling it aborts a running request and ends a wait at once.
using Context = std::shared_ptr<base::http::Cancel>;

// Gets the bytes of each job record still under way, exactly as the service sent them, on the
// calling thread; it must not block.
using Progress = std::function<void(std::string_view record)>;

// Posts the archive to the service and follows the job to its end; the job's result as raw JSON.
// A cancellation during the POST returns errQidCancelled with no job to drop; a job that ends
// cancelled (by the context or by the service) is dropped with cancelQidJob first. `ctx` is never
// null.
base::Result<base::json::Raw> uploadQid(const Context& ctx, std::string_view base, std::string_view key,
                                        std::string archive, const Progress& progress, const JobTiming& t = {});

// Follows the job `id` from its record `first` (the POST's answer) until it is done, has failed,
// was cancelled, has stayed under way longer than the job time limit, or the service cannot be
// reached for longer than the offline tolerance.
base::Result<base::json::Raw> pollQid(const Context& ctx, std::string_view base, std::string_view key,
                                      std::string_view id, std::string first, const Progress& progress,
                                      const JobTiming& t = {});

// One poll after the pause: the record of the job as sent. Attempts that do not reach the service
// are repeated after the pause until the offline tolerance has passed since the first of them; an
// answer with a failing status fails at once.
base::Result<std::string> getQidJob(const Context& ctx, std::string_view base, std::string_view key,
                                    std::string_view id, const JobTiming& t = {});

// Asks the service to drop the job, with a context of its own (never the cancelled import's). It
// only writes a log line about the outcome.
void cancelQidJob(std::string_view base, std::string_view key, std::string_view id, const JobTiming& t = {});

}  // namespace qid
