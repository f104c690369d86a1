// SPDX-License-Identifier: GPL-3.0-or-later
// The tests' way to a parameter by id: a tree without it, or with another
// class under that id, fails the test naming the id instead of crashing it.
// The exception ends the test body, which GoogleTest reports as a failure with
// this text; look parameters up before handing them to threads of the test's own.
#pragma once

#include <stdexcept>
#include <string>

#include "params/Param.h"
#include "params/ParamTree.h"

namespace testsupport {

template <typename T = Param>
T& paramOf(const ParamTree& tree, int id) {
    Param* param = tree.getParam(id);
    if (!param) throw std::runtime_error("no parameter " + std::to_string(id) + " in the tree");
    T* typed = dynamic_cast<T*>(param);
    if (!typed) throw std::runtime_error("parameter " + std::to_string(id) + " is not of the class the test expects");
    return *typed;
}

}  // namespace testsupport
