// SPDX-License-Identifier: GPL-3.0-or-later
// A real sample history with its sample tap, for the tests of the ring
// and of the displays that read it.
#pragma once

#include <memory>
#include <vector>

#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamples.h"

namespace testsupport {

struct Capture {
    std::shared_ptr<OldSamples> ring;
    InterfaceSampleHook tap;
    explicit Capture(bool events = true) : ring(std::make_shared<OldSamples>(events)), tap(ring) {}
    void write(const std::vector<float>& block) { tap.process(block.data(), int(block.size())); }
    void write(int count, float value = 0.5f) { write(std::vector<float>(size_t(count), value)); }
    float at(int index) const { return ring->buffer()->load(index); }
};

}  // namespace testsupport
