// SPDX-License-Identifier: GPL-3.0-or-later
// What the parameter declarations need from the running program: the web
// settings as defaults, the stream-key buttons and the row buttons wired to
// the encoder host, the machine's sound cards, adapters and serial devices,
// and the sample histories of the scope displays.
#pragma once

#include <memory>

#include "params/ParamBuilder.h"
#include "params/SettingsLock.h"
#include "platform/Clock.h"

class ModelCommon;
class OldSamplesView;
class ParamTree;

// The scope displays' views of the encoder host's sample histories; they must
// live as long as the tree whose displays read them.
struct ParamCaptureViews {
    std::unique_ptr<OldSamplesView> input;  // after the input gain
    std::unique_ptr<OldSamplesView> raw;    // before the tilt correction
    ParamCaptureViews();
    ~ParamCaptureViews();
};

// Without views the displays get no rings (they show nothing). Refused values
// are logged at most once a minute for each parameter, by clock's minutes.
ParamBuilderContext makeParamBuilderContext(ModelCommon& model, ParamTree& tree, ParamCaptureViews* views = nullptr,
                                            const platform::MonotonicClock& clock = platform::MonotonicClock::system());
