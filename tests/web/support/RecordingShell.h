// SPDX-License-Identifier: GPL-3.0-or-later
// An update shell that runs nothing and notes each call with the tree's busy
// and loading bytes at that moment: "status", "thrice b0 l0", "rules b1 l0",
// "apply b0 l0".
#pragma once

#include <string>
#include <vector>

#include "params/ParamTree.h"
#include "web/server/UpdateRequest.h"

namespace webtest {

class RecordingShell final : public web::UpdateShell {
public:
    void formatStatusTexts(ParamTree&, ModelCommon*) override { calls.push_back("status"); }
    void refreshParametersThrice(ParamTree& tree, ModelCommon*) override { note("thrice", tree); }
    void refreshRulesOnly(ParamTree& tree, ModelCommon*) override { note("rules", tree); }
    void refreshAndApplyStreamSettings(ParamTree& tree, ModelCommon*) override { note("apply", tree); }

    // The calls after a change, in order, with the bytes they saw.
    static std::vector<std::string> refreshed(bool loading = false) {
        if (loading) return {"status", "thrice b0 l1", "apply b0 l1"};
        return {"status", "thrice b0 l0", "rules b1 l0", "apply b0 l0"};
    }

    std::vector<std::string> calls;

private:
    void note(const char* name, ParamTree& tree) {
        calls.push_back(std::string(name) + " b" + std::to_string(tree.busy.load()) + " l" +
                        std::to_string(tree.loading.load()));
    }
};

}  // namespace webtest
