// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A sample tap: the input path hands it every block it processes.
class SampleHook {
public:
    virtual ~SampleHook() = default;
    virtual void process(const float* samples, int count) = 0;
};
