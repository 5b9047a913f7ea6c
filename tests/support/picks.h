// Scripted dialog answers for a test: OMBREL_TEST_PICKS set (or, with nothing, removed) and loaded
// as the program loads it at start; what is left of it goes when the object goes away.
#pragma once

#include <optional>
#include <string>

#include "dialog.h"
#include "support/env.h"

namespace testsupport {

class ScriptedAnswers {
public:
    explicit ScriptedAnswers(const std::optional<std::string>& value) : var_("OMBREL_TEST_PICKS", value) {
        dialog::loadTestPicks();
    }
    ~ScriptedAnswers() {
        var_.set(std::nullopt);
        dialog::loadTestPicks();
    }
    ScriptedAnswers(const ScriptedAnswers&) = delete;
    ScriptedAnswers& operator=(const ScriptedAnswers&) = delete;

private:
    EnvVar var_;
};

}  // namespace testsupport
