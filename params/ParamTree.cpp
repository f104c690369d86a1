// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/ParamTree.h"

#include <stdexcept>
#include <string>

#include "params/PLayout.h"

// Keeps the parameters in one owning list in display order, beside a table from id to list
// position. Adding fills both, lookups go through the table, and the sub-group walk scans the list
// forward from a position found there. Entries are never removed, so positions and returned
// pointers hold for the tree's life.
ParamTree::ParamTree(Application* application) : application_(application), idToIndex_(kIdLimit, -1) {
    if (application_) application_->paramTree = this;
}

ParamTree::~ParamTree() {
    // A tree created later may have taken over the pointer, which must then stay.
    if (application_ && application_->paramTree == this) application_->paramTree = nullptr;
}

Param* ParamTree::add(std::unique_ptr<Param> param) {
    if (!param) return nullptr;
    const int id = param->id;
    // An alias carries its target's id; registering it would clash with the target.
    const bool registers = id != kNoId && param->typeCode != TypeAlias;
    if (registers) {
        if (unsigned(id) >= unsigned(kIdLimit)) throw std::out_of_range("parameter id " + std::to_string(id));
        if (idToIndex_[size_t(id)] >= 0) throw std::logic_error("parameter id " + std::to_string(id) + " declared twice");
        idToIndex_[size_t(id)] = int32_t(params_.size());
    }
    params_.push_back(std::move(param));
    return params_.back().get();
}

int ParamTree::indexOf(int id) const noexcept {
    if (unsigned(id) >= unsigned(kIdLimit)) return -1;
    return idToIndex_[size_t(id)];
}

Param* ParamTree::getParam(int id) const noexcept {
    const int index = indexOf(id);
    return index < 0 ? nullptr : params_[size_t(index)].get();
}

Param* ParamTree::nextSubGroup(int groupId, int afterId, int* cursor) const noexcept {
    const auto* group = dynamic_cast<const PSubLevel*>(getParam(groupId));
    const int afterIndex = indexOf(afterId);
    if (!group || afterIndex < 0 || !cursor) return nullptr;
    const int level = group->level;
    // An alias's id leads to its target's position, so after an alias the walk resumes from the
    // cursor instead.
    const int start = (*cursor >= 0 ? *cursor : afterIndex) + 1;
    for (size_t i = size_t(start); i < params_.size(); ++i) {
        Param* entry = params_[i].get();
        Param* target = entry;
        if (entry->typeCode == TypeAlias) {
            target = getParam(entry->id);
            if (!target) continue;
        }
        const auto* heading = target->typeCode == TypeSubLevel ? dynamic_cast<const PSubLevel*>(target) : nullptr;
        if (!heading) continue;
        // Under a level 1 group, a level 2 heading is a candidate, level 3 is passed over and
        // level 1 ends the walk, even when hidden.
        if (heading->level <= level) return nullptr;
        if (heading->level != level + 1) continue;
        if (!entry->isShown() || !entry->inMenu.load()) continue;
        *cursor = entry->typeCode == TypeAlias ? int(i) : -1;
        return target;
    }
    return nullptr;
}
