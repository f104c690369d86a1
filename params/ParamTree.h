// SPDX-License-Identifier: GPL-3.0-or-later
// The parameter tree: every parameter in display order, looked up by id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/BoundedLock.h"
#include "params/EnumOption.h"
#include "params/Param.h"

// One scratch text per client index for the display texts of all parameters.
class ScratchArea {
public:
    ScratchArea() : buffer_(new char[size_t(kClientSlots) * kScratchSize]()) {}
    char* text(int client) noexcept {
        const int slot = client >= 0 && client < kClientSlots ? client : 0;
        return buffer_.get() + size_t(slot) * kScratchSize;
    }

private:
    std::unique_ptr<char[]> buffer_;
};

class ParamTree {
public:
    static constexpr int kIdLimit = 13247;     // ids 0..13246
    static constexpr int kWholeTree = 10387;   // the element id that stands for all parameters

    // An empty tree; the builder declares the parameters into it.
    explicit ParamTree(Application* application);
    ~ParamTree();
    ParamTree(const ParamTree&) = delete;
    ParamTree& operator=(const ParamTree&) = delete;

    Application* application() const noexcept { return application_; }

    // Appends in display order and registers the id (not for id -1 or an alias
    // entry). A second parameter with a registered id throws.
    Param* add(std::unique_ptr<Param> param);
    template <typename T>
    T* add(std::unique_ptr<T> param) {
        T* raw = param.get();
        add(std::unique_ptr<Param>(std::move(param)));
        return raw;
    }

    // Null for ids out of range (one unsigned compare) and unregistered ids.
    Param* getParam(int id) const noexcept;
    // Position in display order, or -1.
    int indexOf(int id) const noexcept;
    size_t size() const noexcept { return params_.size(); }
    Param* at(size_t index) const noexcept { return params_[index].get(); }

    // Walks the sub-groups one level below a group heading; see the menu pages.
    // Start with afterId = groupId and cursor = -1, then pass the previous result.
    Param* nextSubGroup(int groupId, int afterId, int* cursor) const noexcept;

    char* scratch(int client) noexcept { return scratch_.text(client); }

    // The IPv4 address (host order) of the web client whose request writes the
    // parameters now; 0 while none does (the program itself, the settings file).
    std::atomic<uint32_t> writingClient{0};
    // The settings file's lock: every load and save of the file holds it, so
    // that no load reads a file that a save is replacing and no two saves
    // write at once. Taken last of the ranked locks: after the settings lock
    // (params/SettingsLock.h) and the apply lock.
    BoundedLock settingsFileLock{LockRank::SettingsFile};
    std::chrono::milliseconds settingsFileLockTimeout{10000};

    // Option lists that the enumerations show.
    std::vector<EnumOption> soundcardOptions;
    std::vector<EnumOption> interfaceOptions;
    std::vector<EnumOption> gpsInputOptions;

    // The GPS status as the status parameters show it: the status texts fill
    // these from the pulse synchronisation, the display refresh copies the
    // parameters back, so the two always agree. Values of the parameters: under
    // the settings lock.
    struct GpsStatusFields {
        uint8_t lock = 0;
        uint8_t nmeaData = 0;
        char nmeaTime[65] = {};
        char remainingOffset[65] = {};
        char samples[65] = {};
    };
    GpsStatusFields gpsStatus GUARDED_BY(settingsLock());

private:
    Application* application_;
    std::vector<std::unique_ptr<Param>> params_;
    std::vector<int32_t> idToIndex_;
    ScratchArea scratch_;
};
