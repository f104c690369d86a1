// SPDX-License-Identifier: GPL-3.0-or-later
// An update shell that runs nothing and notes each call: "status", "thrice",
// "rules", "apply".
#pragma once

#include <string>
#include <vector>

#include "params/ParamTree.h"
#include "web/server/UpdateRequest.h"

namespace webtest {

class RecordingShell final : public web::UpdateShell {
public:
    void formatStatusTexts(ParamTree&, ModelCommon*) override { calls.push_back("status"); }
    void refreshParametersThrice(ParamTree&, ModelCommon*) override { calls.push_back("thrice"); }
    void refreshRulesOnly(ParamTree&, ModelCommon*) override { calls.push_back("rules"); }
    void refreshAndApplyStreamSettings(ParamTree&, ModelCommon*) override { calls.push_back("apply"); }

    // The calls after a change, in order.
    static std::vector<std::string> refreshed() { return {"status", "thrice", "rules", "apply"}; }

    std::vector<std::string> calls;
};

}  // namespace webtest
