// SPDX-License-Identifier: GPL-3.0-or-later
// The error list of the web interface as a parameter: every change of its table
// raises the parameter's change bytes so that the browsers fetch it again.
#pragma once

#include "core/ErrorList.h"
#include "params/Param.h"
#include "params/ParamIds.h"

class PVelkorKoekError : public Param {
public:
    explicit PVelkorKoekError(Application* owner, int32_t id = param_id::kErrorList);
    ~PVelkorKoekError() override;

    ErrorListTable& table() noexcept { return table_; }

private:
    ErrorListTable table_;
};
