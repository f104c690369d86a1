// SPDX-License-Identifier: GPL-3.0-or-later
// Base of every parameter: identity, flags, display templates and the
// per-client change bytes that the web interface polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "params/SettingsLock.h"

class ParamTree;

// Owner of every parameter.
struct Application {
    void* model = nullptr;  // the model root, set by the application shell
    ParamTree* paramTree = nullptr;
};

enum ParamType : int32_t {
    TypeBool = 2,
    TypeFloat = 3,
    TypeFloatDb = 4,
    TypeTilt = 7,
    TypeInt = 8,
    TypeHex = 9,
    TypeDec = 10,
    TypeEnum = 11,
    TypeSubLevel = 15,
    TypeString = 17,
    TypeDisplayOne = 19,
    TypeDisplayTwo = 20,
    TypeDisplayDbs = 21,
    TypeWave = 22,
    TypeMpx = 24,
    TypeButton = 31,
    TypeHr = 41,
    TypeBr = 42,
    TypeAlias = 44,
    TypeErrorList = 51,
    TypeReceiver = 52,
};

bool isFloatFamily(int32_t typeCode) noexcept;

constexpr int kParamClients = 31;  // web client indexes 0..30
constexpr int kClientSlots = 32;   // one spare: displays with a client offset of 1 reach index 31
constexpr int kScratchSize = 16386;
constexpr int kNoId = -1;

// What a template's printf conversion must print.
enum class ConversionKind { None, Text, Integer, Float };

// Up to four display templates "label|printf format"; each is kept to 99 characters.
class TemplateList {
public:
    static constexpr int kMaxTemplates = 4;
    static constexpr int kTemplateSize = 100;

    // Adds a template after checking that it has at most one conversion and that
    // the conversion prints what the parameter holds; throws std::invalid_argument
    // naming the id otherwise. Templates past the fourth are refused the same way.
    void add(const char* text, ConversionKind kind, int32_t id);
    int count() const noexcept { return count_; }
    const char* get(int index) const noexcept;  // null out of range

private:
    char texts_[kMaxTemplates][kTemplateSize] = {};
    int count_ = 0;
};

// Checks one template; returns an empty text when it is fine, else the reason.
std::string checkTemplate(const char* text, ConversionKind kind);

// Outcome of a value set from outside (settings file, web, remote control).
enum class SetResult { Changed, Unchanged, Rejected };

enum class RestoreKind { Factory, Preset, Saved };

class Param {
public:
    Param(Application* owner, int32_t id, int32_t typeCode);
    virtual ~Param();
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    Application* const owner;
    const int32_t id;
    int32_t typeCode;  // set by the most derived constructor

    // Settings section and key; a parameter without a key is not written.
    std::string groupName;
    std::string keyName;
    TemplateList templates;

    std::atomic<uint8_t> shown{1};
    std::atomic<uint8_t> allowed{1};
    std::atomic<uint8_t> webVisible{1};
    std::atomic<uint8_t> userChangeable{1};
    std::atomic<uint8_t> stored{1};
    std::atomic<uint8_t> loadable{1};
    std::atomic<uint8_t> restorable{1};
    std::atomic<uint8_t> enabled{1};
    std::atomic<uint8_t> editable{1};
    std::atomic<uint8_t> active{1};
    std::atomic<uint8_t> hideWhenDisabled{0};
    std::atomic<uint8_t> preset{1};
    std::atomic<uint8_t> inMenu{1};
    std::atomic<uint8_t> enableSetsActive{0};
    std::atomic<uint8_t> enableSetsShown{0};
    std::atomic<int32_t> displayWidth{100};
    std::atomic<int32_t> displayHeight{50};
    std::atomic<int32_t> state{0};  // 5 after a change by a setter, 2 after a change from text

    // Per-client change bytes (index 31 is the spare).
    std::atomic<uint8_t> valueChanged[kClientSlots] = {};
    std::atomic<uint8_t> stateChanged[kClientSlots] = {};
    std::atomic<uint8_t> activeChanged[kClientSlots] = {};

    // What reads or sets a value, here and in the classes below, runs under the
    // settings lock: the lock the values are guarded by.

    // Returns to the factory, preset or saved value when restorable; a factory or
    // preset restore also makes that value the saved one.
    virtual void restore(RestoreKind kind) REQUIRES(settingsLock());
    virtual int getValueCount() const { return 0; }
    // The value byte of one client, cleared as it is read.
    virtual bool takeChanged(int client, int unused = 0);
    virtual bool isShown() const;
    virtual bool isStored() const;
    virtual bool isEnabled() const;
    // The value as settings text; none for a parameter that holds no value.
    virtual std::optional<std::string> getValueText(int index) const REQUIRES(settingsLock());
    // Sets the value from outside text (settings file, web, remote control),
    // checking form, range and finiteness.
    virtual SetResult setValueText(int index, std::string_view text) REQUIRES(settingsLock());
    // Makes the current value the saved one (after a load or a save).
    virtual void markValueSaved() REQUIRES(settingsLock()) {}
    // Display template t filled with the value, in the tree's scratch text of
    // the client; null when t is not below the template count.
    virtual const char* getDisplayText(int client, int t) REQUIRES(settingsLock());
    virtual bool isDefault() const REQUIRES(settingsLock()) { return true; }

    // Adds a display template, checked against what this class prints.
    void addTemplate(const char* text) { templates.add(text, conversionKind(), id); }
    virtual ConversionKind conversionKind() const { return ConversionKind::None; }

    bool isEditable() const noexcept { return editable.load() && userChangeable.load(); }
    // A write from the web or the API also needs the enable rule's yes, as the page shows it.
    bool acceptsOutsideWrite() const { return isEditable() && isEnabled(); }
    // The text before "|" of template 0: the name the interface shows.
    std::string labelText() const;

    void setEnabled(bool value);
    void setActive(bool value);
    void setShown(bool value);
    void setReadOnly();

    // Every value setter's marking: value bytes of all clients, state 5.
    void raiseChangeFlags();
    bool takeStateChanged(int client);
    bool takeActiveChanged(int client);

protected:
    // Restore for classes that keep factory, preset and saved copies of their value:
    // a factory or preset restore also makes that value the saved one.
    template <typename T, typename Set>
    void restoreKept(RestoreKind kind, T factory, const std::atomic<T>& preset, std::atomic<T>& saved, Set set)
        REQUIRES(settingsLock()) {
        if (!restorable.load()) return;
        const T target = kind == RestoreKind::Factory  ? factory
                         : kind == RestoreKind::Preset ? preset.load()
                                                       : saved.load();
        set(target);
        if (kind != RestoreKind::Saved) saved.store(target);
    }

    // The client's scratch text in the owner's tree (a private one without a tree).
    char* scratch(int client) const;
    static bool validClient(int client) noexcept { return client >= 0 && client < kClientSlots; }
};

// The value text for the few readers that must not wait for the settings
// lock, which a request holds for as long as it runs. The values are atomic or
// under the parameter's own lock, so the text is whole; it may be the one a
// request is replacing.
std::optional<std::string> valueTextWithoutSettingsLock(const Param& param, int index);
