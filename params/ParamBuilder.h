// SPDX-License-Identifier: GPL-3.0-or-later
// Declares every parameter of the program, in display order, into a tree.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "params/EnumOption.h"
#include "params/PBool.h"
#include "params/PInt.h"
#include "params/PString.h"

class ParamTree;
class SampleHistoryView;

// The web-interface settings that serve as defaults of the web parameters.
struct WebSettingsDefaults {
    bool enabled = true;
    int port = 8080;
    std::string allowedAddresses = "127.0.0.1";
};

// What the declarations need from the rest of the program.
struct ParamBuilderContext {
    WebSettingsDefaults web;
    // Carries parameter changes into the running encoder (after a row button).
    SettingsLocked<void()> applyStreamSettings;
    // The row buttons ("+" inserts at row, "-" deletes it): moves the rows
    // together with the running encoder's copies of them, then applies.
    // Without it a button moves the parameter rows and calls applyStreamSettings.
    SettingsLocked<void(int row, bool insert)> moveDestinationRows;
    // The stream-key buttons (11285 "Password to hash", 11287 "Activate hash").
    SettingsLocked<void(int buttonId)> keyAction;
    // The allow-list's check of a new allowed-address text: empty when it may be
    // kept, else why not (the check reports the refusal). Without it every text is kept.
    PString::TextCheck checkAllowedAddresses;
    // The web switch's and the web port's checks of a value from outside: empty
    // when it may be kept, else why not. Without them every value is kept.
    PBool::ValueCheck checkWebEnabled;
    PInt::ValueCheck checkWebPort;
    // Told of every number text an integer parameter refuses, with the reason.
    PInt::RefusalReport reportRefusedNumber;
    // The destination hosts' check of a new host for the host parameter `id`
    // (destinationHostFault, which the app's check reports); without it
    // destinationHostFault alone.
    std::function<std::string(int id, std::string_view host)> checkDestinationHost;
    // Options of the enumerations that depend on the machine.
    std::vector<EnumOption> soundcardOptions;
    std::vector<std::string> interfaceNames;  // network adapters, in list order
    std::vector<std::string> serialDevices;   // NMEA inputs, sorted
    // Sample histories of the scope displays; may be null before the displays exist.
    SampleHistoryView* inputCapture = nullptr;
    SampleHistoryView* mpxCapture = nullptr;
    SampleHistoryView* tiltCapture = nullptr;
};

// Declares all parameters into an empty tree and fills its option lists.
void buildParameters(ParamTree& tree, const ParamBuilderContext& context);
