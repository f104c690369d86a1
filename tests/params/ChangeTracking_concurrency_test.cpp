// SPDX-License-Identifier: GPL-3.0-or-later
// Setters and per-client readers on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "params/DestinationRows.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/ParamTree.h"

namespace {

// Runs setters and readers of the same parameters on separate threads, then checks the settled
// result. In the first test four setter threads count themselves finished, and the reader clients
// loop until that count is reached. In the second a single thread presses the insert and delete
// buttons of row 0 while two clients read the whole tree until a flag is set. Exact values are
// asserted only after the joins; while the threads run, the checks are limited to text lengths and
// non-null pointers, which must hold at any moment.
const std::vector<EnumOption> kRates{
    {320, "320", "320 kbit/s"}, {340, "340", "340 kbit/s"}, {360, "360", "360 kbit/s"}};

TEST(ChangeTrackingConcurrencyTest, SettersAndReadersOnManyThreads) {
    Application app;
    ParamTree tree(&app);
    auto* flag = tree.add(std::make_unique<PBool>(&app, 4217, false, 1));
    flag->addTemplate("On|%s");
    auto* host = tree.add(std::make_unique<PString>(&app, 4317, 64, ""));
    host->addTemplate("IP|%s");
    auto* rate = tree.add(std::make_unique<PEnum>(&app, 6682, &kRates, 320));
    rate->addTemplate("Bitrate|%s");
    auto* errors = tree.add(std::make_unique<PVelkorKoekError>(&app));
    std::vector<Param*> params{flag, host, rate, errors};

    constexpr int kRounds = 2000;
    // Each setter thread adds one when its rounds are over, and the readers stop at 4. Another
    // setter thread would need that number raised too.
    std::atomic<int> settersDone{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            flag->setValue(i % 2 == 0);
            // The two setters disagree on some rounds, which forces extra changes: at i = 2
            // setValue stores true and the text "0" turns it off again, while at i = 0 both say
            // on.
            flag->setValueText(0, i % 3 == 0 ? "1" : "0");
            flag->setEnabled(i % 5 != 0);
        }
        ++settersDone;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            host->setText("10.0.0." + std::to_string(i % 256));
            host->setValueText(0, i % 2 ? "a" : "b");
            host->setShown(i % 7 != 0);
        }
        ++settersDone;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            rate->setValue(kRates[size_t(i) % kRates.size()].value);
            // Every fourth round names a value found in no option, such as "gone 4", and so goes
            // through the extra item; the other rounds select 360 by its text.
            rate->setValueText(0, i % 4 == 0 ? "gone " + std::to_string(i) : "360");
            rate->setActive(i % 3 != 0);
            if (i % 100 == 0) rate->markValueSaved();
        }
        ++settersDone;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Makes 80 different texts from two letters: i = 0 gives "message aa", i = 27 "message
            // bb" and i = 79 "message db". The clearing every 70 rounds empties the list in
            // between.
            errors->table().addMessage(("message " + std::string(1, char('a' + i % 80 / 26)) + char('a' + i % 80 % 26)).c_str(), 0);
            if (i % 70 == 0) errors->table().clear(-1);
        }
        ++settersDone;
    });
    // Readers, each a web client with its own index.
    std::atomic<long> seen{0};
    // Each reader needs an index of its own, because taking a change clears that client's byte and
    // the display text is written to that client's scratch buffer.
    for (const int client : {3, 4, 5, 30}) {
        threads.emplace_back([&, client] {
            // At least one pass, so a reader that starts late still sees the raised bytes.
            do {
                for (Param* p : params) {
                    if (p->takeChanged(client)) ++seen;
                    p->takeStateChanged(client);
                    p->takeActiveChanged(client);
                    if (auto text = p->getValueText(0)) {
                        EXPECT_LE(text->size(), 127u);
                    }
                    const char* shown = p->getDisplayText(client, 0);
                    // A fatal assertion inside the lambda returns from the lambda only, so it ends
                    // this reader and not the test.
                    ASSERT_NE(shown, nullptr);
                    // Strictly less, since the terminating zero also has to fit in the buffer.
                    EXPECT_LT(std::strlen(shown), size_t(kScratchSize));
                    p->isEnabled();
                }
                rate->getSelectedValue();
                rate->savedValueText();
            } while (settersDone.load() < 4);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(seen.load(), 0);

    // After the storm every client still sees the next change exactly once.
    for (Param* p : params)
        for (int client = 0; client < kClientSlots; ++client) p->takeChanged(client);
    // No setter thread ever stored "final", so this is certain to be a change, and the loop above
    // has already cleared the bytes of all slots.
    host->setText("final");
    for (const int client : {3, 4, 5, 30}) {
        EXPECT_TRUE(host->takeChanged(client));
        EXPECT_FALSE(host->takeChanged(client));
    }
    EXPECT_EQ(host->text(), "final");
}

TEST(ChangeTrackingConcurrencyTest, RowButtonsWhileClientsRead) {
    Application app;
    ParamTree tree(&app);
    std::vector<EnumOption> interfaces{{-1, "Automatic", "Automatic"}, {0, "eth0", "eth0"}};
    // The rows carry no port parameter; the row functions pass over what the tree does not hold.
    for (int n = 0; n < destination_rows::kRows; ++n) {
        tree.add(std::make_unique<PBool>(&app, param_id::kDestinationOn + n, n % 2 == 0, 1))->addTemplate("On|%s");
        tree.add(std::make_unique<PString>(&app, param_id::kDestinationHost + n, 64, "h"))->addTemplate("IP|%s");
        tree.add(std::make_unique<PEnum>(&app, param_id::kDestinationNic + n, &interfaces, -1))
            ->addTemplate("NIC|%s");
    }
    auto* count = tree.add(std::make_unique<PInt>(&app, param_id::kActiveOutputs, 0, 0, 0));
    auto* plus = tree.add(std::make_unique<PButton>(&app, 11815, [&tree](PButton&) { insertDestinationRow(tree, 0); }));
    auto* minus =
        tree.add(std::make_unique<PButton>(&app, 11915, [&tree](PButton&) { deleteDestinationRow(tree, 0); }));

    std::atomic<bool> done{false};
    // Even rounds press plus and odd rounds minus, 201 presses in all, so the count goes 0, 1, 0
    // and so on, and ends at 1.
    std::thread presser([&] {
        // 100 insert/delete pairs, then one more insert.
        for (int i = 0; i <= 200; ++i) (i % 2 ? minus : plus)->press();
        done.store(true);
    });
    std::vector<std::thread> readers;
    for (const int client : {6, 7}) {
        readers.emplace_back([&, client] {
            // No pass is promised here, unlike in the first test, as nothing counts what these
            // readers saw.
            while (!done.load()) {
                for (size_t i = 0; i < tree.size(); ++i) {
                    Param* p = tree.at(i);
                    p->takeChanged(client);
                    p->getValueText(0);
                    p->getDisplayText(client, 0);
                }
            }
        });
    }
    presser.join();
    for (auto& reader : readers) reader.join();

    // The first pair pushes the last row (off, "h") out and leaves it empty;
    // the last insert moves rows 0..98 down and empties row 0.
    EXPECT_EQ(count->value(), 1);
    for (int n = 0; n < destination_rows::kRows; ++n) {
        SCOPED_TRACE(n);
        const auto* on = dynamic_cast<const PBool*>(tree.getParam(param_id::kDestinationOn + n));
        const auto* host = dynamic_cast<const PString*>(tree.getParam(param_id::kDestinationHost + n));
        const auto* nic = dynamic_cast<const PEnum*>(tree.getParam(param_id::kDestinationNic + n));
        ASSERT_TRUE(on && host && nic);
        // Even rows started switched on, and each row from 1 now holds what was one row above: row
        // 1 is on from row 0, row 2 off from row 1, row 99 on from row 98.
        EXPECT_EQ(on->value(), n >= 1 && (n - 1) % 2 == 0);
        EXPECT_EQ(host->text(), n >= 1 ? "h" : "");
        EXPECT_EQ(nic->getSelectedValue(), -1);
    }
}

}  // namespace
