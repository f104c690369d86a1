// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON remote-control API: the document's decoding, its scan, the writes
// and the reply items. Runs on a request worker, called from the update
// request's session step, under the server lock and then the settings lock
// that the request cycle took; it writes parameters under them and never
// waits for a client.
#include "web/server/JsonApi.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ErrorList.h"
#include "core/HexDigit.h"
#include "core/IntegerText.h"
#include "params/DestinationRows.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PReceiver.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/PWave.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "web/content/CapturePeak.h"
#include "web/content/OldSamplesView.h"
#include "web/server/NumberText.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/JsonText.h"

namespace web {

namespace {

constexpr int kMaxDepth = 7;
constexpr int kPairs = 8;
// The level items' window and the rate at which it spans 1024 samples.
constexpr int kPeakWindow = 1024;
constexpr float kPeakReferenceRate = 192000.0f;

// A character that is no hex digit counts 0.
int hexValue(char c) noexcept { return std::max(hexDigitValue(c), 0); }

bool endsTarget(char c) noexcept { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


// A whole decimal number and nothing else: an optional sign and digits.
std::optional<int64_t> wholeDecimal(std::string_view text) noexcept { return readIntegerText(text).value; }

// A decimal number (fraction and exponent allowed, no hexadecimal) that
// single precision holds, and nothing else.
std::optional<float> decimalFloat(std::string_view text) noexcept {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error != std::errc() || end != text.data() + text.size() || !(std::fabs(value) <= double(FLT_MAX)))
        return std::nullopt;
    return float(value);
}

// The number handed to the parameter's own checked setter as its shortest
// text; false when there is none or the parameter refuses it.
template <typename Number>
bool storedAsText(Param& param, std::optional<Number> number) REQUIRES(settingsLock()) {
    if (!number) return false;
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, *number).ptr;
    return param.setValueText(0, std::string_view(text, std::size_t(end - text))) != SetResult::Rejected;
}

std::string_view withoutTrailingBlanks(std::string_view text) noexcept {
    const std::size_t end = text.find_last_not_of(" \t");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

struct Pair {
    const char* key = nullptr;
    const char* value = nullptr;
};

// The quote that ends the string whose text starts at `text`, passing escaped
// characters; null when the document ends first.
char* closingQuote(char* text) noexcept {
    for (char* p = text; *p; ++p) {
        if (*p == '"') return p;
        if (*p == '\\' && *++p == '\0') return nullptr;
    }
    return nullptr;
}

void appendPiece(void* context, const char* piece) { appendWebSocketText(*static_cast<Reply*>(context), piece); }

// A request is taken as a whole: a write refused only because its parameter was
// disabled is tried again once the rest is in (a row switched on after its host
// and port were named), and its member in the reply says what became of it. The
// reply is gathered first so that such a member can be written anew.
class JsonRequest {
public:
    JsonRequest(JsonTextWriter& out, ParamTree* tree, int client, UpdateServices& services)
        : out_(out), tree_(tree), client_(client), services_(services) {}

    void scan(char* text) REQUIRES(settingsLock());

private:
    const char* separator() noexcept {
        const char* s = first_ ? "" : ", ";
        first_ = false;
        return s;
    }
    // A scanner error: a member whose value is empty, so the reply stays JSON.
    void errorItem(const char* word) noexcept { w_.format("%s\"%s\": \"\"", separator(), word); }
    void processObject() REQUIRES(settingsLock());
    void writeItem(Param& param, const char* newValue) REQUIRES(settingsLock());
    void retryDeferred() REQUIRES(settingsLock());
    static void gather(void* context, const char* piece) {
        auto* request = static_cast<JsonRequest*>(context);
        request->target_->append(piece);
    }
    void refusedItem(int id) noexcept { w_.format("%s\"ERROR_VALUE_REFUSED\": \"%d\"", separator(), id); }
    // An id that is no number names no parameter: its member says why, as the
    // refused value's does, and nothing is changed.
    void idRefusedItem(const char* fault) noexcept {
        w_.format("%s\"ERROR_ID_REFUSED\": \"", separator());
        w_.text(std::string("\"") + id_ + "\" " + fault);
        w_.raw("\"");
    }
    // The head of a typed item, up to the opening quote of its text field.
    void textTail(Param& param) noexcept REQUIRES(settingsLock());

    // A write whose parameter was disabled, and where its member lies in body_.
    struct Deferred {
        int id;
        std::string newValue;
        bool separated;  // its member began with ", "
        std::size_t start;
        std::size_t end;
    };

    JsonTextWriter& out_;
    std::string body_;
    std::string* target_ = &body_;
    JsonTextWriter w_{gather, this};
    std::vector<Deferred> deferred_;
    bool deferThis_ = false;  // set by writeItem: the write waits for the rest of the request
    bool writes_ = false;     // a write was named that did not wait
    ParamTree* tree_;
    int client_;
    UpdateServices& services_;

    int depth_ = 0;
    bool colonSeen_[kMaxDepth + 1] = {};
    int pairIndex_[kMaxDepth + 1] = {};
    const char* id_ = nullptr;
    const char* idFault_ = nullptr;      // why the id's text could not be read
    int idValue_ = 0;                    // the id of the object processObject takes
    const char* memberFault_ = nullptr;  // why a text of the member's object could not be read
    Pair pairs_[kPairs];
    bool first_ = true;
    bool stop_ = false;
};

void JsonRequest::scan(char* p) REQUIRES(settingsLock()) {
    w_.raw("{ ");
    for (;;) {
        const char c = *p;
        if (c == '\0') break;
        if (c == '{') {
            if (depth_ + 1 > kMaxDepth) {
                errorItem("ERROR_TOO_MANY_OPENING_BRACKETS");
                depth_ = kMaxDepth;
                stop_ = true;
            } else {
                ++depth_;
                if (depth_ == 2) {
                    std::fill(std::begin(pairs_), std::end(pairs_), Pair{});
                    memberFault_ = nullptr;
                }
                colonSeen_[depth_] = false;
                pairIndex_[depth_] = 0;
            }
        } else if (c == '}') {
            if (depth_ == 0) {
                errorItem("ERROR_TOO_MANY_CLOSING_BRACKETS");
                break;
            }
            --depth_;
            if (depth_ == 1) {
                if (!id_) {
                    errorItem("ERROR_NO_ID_SENT");
                    break;
                }
                // A text that cannot be read refuses its member alone.
                const RequestNumber id = idFault_ ? RequestNumber{} : readRequestNumber(id_);
                if (idFault_) {
                    errorItem(idFault_);
                } else if (!id.value) {
                    idRefusedItem(id.fault);
                } else if (memberFault_) {
                    w_.format("%s\"%d\": \"%s\"", separator(), *id.value, memberFault_);
                } else {
                    idValue_ = *id.value;
                    processObject();
                }
                id_ = nullptr;
                idFault_ = memberFault_ = nullptr;
            }
        } else if (c == ',') {
            if (!colonSeen_[depth_]) {
                errorItem("ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY");
                stop_ = true;
            }
            pairIndex_[depth_] = std::min(pairIndex_[depth_] + 1, kPairs - 1);
            colonSeen_[depth_] = false;
        } else if (c == ':') {
            if (colonSeen_[depth_]) {
                errorItem("ERROR_SEMICOLON_FOUND_WITHOUT_KEY");
                stop_ = true;
            }
            colonSeen_[depth_] = true;
        } else if (c == '"') {
            char* start = p + 1;
            char* close = closingQuote(start);
            if (!close) {
                errorItem("ERROR_REACHED_END_WITHOUT_CLOSING_QUITE");
                break;
            }
            const char* fault = readJsonStringInPlace(start, close);
            if (depth_ == 1) {
                id_ = start;
                idFault_ = fault;
            } else if (depth_ >= 2 && !memberFault_) {
                memberFault_ = fault;
            }
            if (depth_ == 2) {
                Pair& pair = pairs_[pairIndex_[2]];
                if (colonSeen_[2]) {
                    pair.value = start;
                } else {
                    pair.key = start;
                    pair.value = nullptr;
                }
            }
            p = close;
        }
        ++p;
        if (stop_) break;
    }
    if (depth_ > 0) errorItem("ERROR_NOT_ALL_BRACKETS_MATCHED");
    retryDeferred();
    w_.raw(" }\n");
    w_.flush();
    out_.raw(body_);
}

void JsonRequest::retryDeferred() REQUIRES(settingsLock()) {
    const bool first = first_;
    // Each round may enable what the next needs; one without progress ends it.
    for (bool progress = writes_; progress && !deferred_.empty();) {
        progress = false;
        services_.refreshEnabled();
        for (std::size_t i = 0; i < deferred_.size();) {
            Deferred& d = deferred_[i];
            Param* param = tree_ ? tree_->getParam(d.id) : nullptr;
            if (!param || !param->acceptsOutsideWrite()) {
                ++i;
                continue;
            }
            std::string member;
            target_ = &member;
            first_ = !d.separated;
            writeItem(*param, d.newValue.c_str());
            w_.flush();
            target_ = &body_;
            body_.replace(d.start, d.end - d.start, member);
            const std::ptrdiff_t shift = std::ptrdiff_t(member.size()) - std::ptrdiff_t(d.end - d.start);
            for (std::size_t k = i + 1; k < deferred_.size(); ++k) {
                deferred_[k].start = std::size_t(std::ptrdiff_t(deferred_[k].start) + shift);
                deferred_[k].end = std::size_t(std::ptrdiff_t(deferred_[k].end) + shift);
            }
            deferred_.erase(deferred_.begin() + std::ptrdiff_t(i));
            progress = true;
        }
    }
    first_ = first;
}

void JsonRequest::processObject() REQUIRES(settingsLock()) {
    const char* newValue = nullptr;
    for (const Pair& pair : pairs_) {
        if (!pair.key) break;
        if (std::strcmp(pair.key, "forced") == 0) continue;
        if (std::strcmp(pair.key, "new_value") == 0) {
            newValue = pair.value;
            continue;
        }
        w_.format("%s\"UNKNOWN_KEY_RECEIVED\": \"", separator());
        w_.text(pair.key);
        w_.raw("\"");
        stop_ = true;
    }
    const int id = idValue_;
    Param* param = tree_ ? tree_->getParam(id) : nullptr;
    if (!param) {
        w_.format("%s\"%d\": \"ERROR_UNKNOWN_ID\"", separator(), id);
        return;
    }
    w_.flush();
    const std::size_t start = body_.size();
    const bool separated = !first_;
    deferThis_ = false;
    writeItem(*param, newValue);
    w_.flush();
    if (deferThis_) {
        deferred_.push_back({param->id, newValue, separated, start, body_.size()});
    } else if (newValue) {
        writes_ = true;
    }
}

void JsonRequest::textTail(Param& param) noexcept REQUIRES(settingsLock()) {
    const char* shown = param.getDisplayText(client_, 0);
    w_.text(shown ? shown : "");
    w_.raw("\" }");
}

// An error-list slot's severity as the reply names it.
const char* severityWord(int32_t severity) noexcept {
    static constexpr const char* kWords[] = {"ok", "warning", "error", "critical"};
    return severity >= 0 && severity <= 3 ? kWords[severity] : "error";
}

// The receiver display's window size and how many of its columns carry each mark.
bool receiverCounts(Param& param, int (&counts)[5]) {
    auto* receiver = dynamic_cast<PReceiver*>(&param);
    if (!receiver) return false;
    auto timeline = std::make_unique<ReceiverTimeline>();
    receiver->takeReceiverData(*timeline);
    counts[0] = ReceiverTimeline::kColumns;
    for (int mark = 0; mark < 4; ++mark) {
        counts[1 + mark] = 0;
        for (const TimelineColumn& column : timeline->columns) counts[1 + mark] += column.marks[mark].present ? 1 : 0;
    }
    return true;
}

void JsonRequest::writeItem(Param& param, const char* newValue) REQUIRES(settingsLock()) {
    const int id = param.id;
    const int code = param.typeCode;
    const int enabled = param.isEnabled() ? 1 : 0;
    const bool writable = newValue && param.acceptsOutsideWrite();
    // A write that cannot be taken (read-only, disabled, not a number of the kind) is refused.
    bool refused = newValue && !writable;
    // Values only: a button named again would be pressed again.
    const bool value = code == TypeBool || (code >= TypeFloat && code <= TypeTilt) ||
                       (code >= TypeInt && code <= TypeDec) || code == TypeEnum || code == TypeString;
    deferThis_ = refused && value && param.isEditable() && !param.isEnabled();

    if (code == TypeBool) {
        if (auto* p = dynamic_cast<PBool*>(&param)) {
            if (writable) {
                const std::optional<int64_t> number = wholeDecimal(newValue);
                refused = !number;
                if (number) p->setValue(*number != 0);
            }
            if (newValue) services_.markChanged();
            if (refused) refusedItem(id);
            w_.format("%s\"%d\": { \"enabled\": \"%d\", \"value\": \"%d\", ", separator(), id,
                      param.isEnabled() ? 1 : 0, p->value() ? 1 : 0);
            // A destination row's switch tells whether datagrams leave for it.
            if (id >= param_id::kDestinationOn && id < param_id::kDestinationOn + destination_rows::kRows) {
                w_.format("\"datagram_age_ms\": \"%lld\", ",
                          static_cast<long long>(services_.rowDatagramAgeMs(id - param_id::kDestinationOn).value_or(-1)));
            }
            // Protection tells whether it drops datagrams for want of a valid key.
            if (id == param_id::kPasswordProtect) {
                w_.format("\"no_key_drop_age_ms\": \"%lld\", ",
                          static_cast<long long>(services_.keylessDropAgeMs().value_or(-1)));
            }
            w_.raw("\"text\": \"");
            textTail(param);
            return;
        }
    } else if (code >= TypeFloat && code <= TypeTilt) {
        if (auto* p = dynamic_cast<PFloat*>(&param)) {
            if (writable) refused = !storedAsText(param, decimalFloat(newValue));
            if (newValue) services_.markChanged();
            if (refused) refusedItem(id);
            w_.format("%s\"%d\": { \"enabled\": \"%d\", \"value\": \"%f\", \"text\": \"", separator(), id,
                      param.isEnabled() ? 1 : 0, double(p->value()));
            textTail(param);
            return;
        }
    } else if (code >= TypeInt && code <= TypeDec) {
        if (auto* p = dynamic_cast<PInt*>(&param)) {
            // The parameter reads the text itself: a refusal is reported with its reason.
            if (writable) refused = p->setValueText(0, newValue) == SetResult::Rejected;
            if (newValue) services_.markChanged();
            if (refused) refusedItem(id);
            w_.format("%s\"%d\": { \"enabled\": \"%d\", \"value\": \"%lld\", ", separator(), id,
                      param.isEnabled() ? 1 : 0, static_cast<long long>(p->value()));
            // The rate limit's queue tells whether datagrams are lost for want of room.
            if (id == param_id::kLimitRateBelow) {
                w_.format("\"queue_full_age_ms\": \"%lld\", ",
                          static_cast<long long>(services_.queueRefusalAgeMs().value_or(-1)));
            }
            w_.raw("\"text\": \"");
            textTail(param);
            return;
        }
    } else if (code == TypeEnum || code == TypeString) {
        auto* choice = dynamic_cast<PEnum*>(&param);
        auto* text = dynamic_cast<PString*>(&param);
        if ((code == TypeEnum && choice) || (code == TypeString && text)) {
            if (writable && choice) {
                // Only an option's text is taken; the current text (an undetected
                // one included) stays as it is; anything else is refused.
                if (choice->findOptionText(newValue) >= 0) {
                    refused = param.setValueText(0, newValue) == SetResult::Rejected;
                } else {
                    const std::optional<std::string> current = param.getValueText(0);
                    refused = !current || withoutTrailingBlanks(*current) != withoutTrailingBlanks(newValue);
                }
            } else if (writable) {
                refused = param.setValueText(0, newValue) == SetResult::Rejected;
            }
            if (newValue) services_.markChanged();
            if (refused) refusedItem(id);
            std::string value;
            if (choice) {
                value = param.getValueText(0).value_or(std::string());
            } else if (!text->isPassword()) {
                value = text->text();
            }
            w_.format("%s\"%d\": { \"enabled\": \"%d\", \"value\": \"", separator(), id, param.isEnabled() ? 1 : 0);
            w_.text(value);
            w_.raw("\", \"text\": \"");
            textTail(param);
            return;
        }
    } else if (code == TypeWave) {
        if (auto* p = dynamic_cast<PWave*>(&param)) {
            // A scope without a sample history of its own reads silence.
            auto* view = dynamic_cast<OldSamplesView*>(p->ring());
            const float peak = view ? capturePeak(view->ring(), kPeakWindow, kPeakReferenceRate, client_) : 0.0f;
            const float value = peak * 3.0517578125e-05f;
            const float db = 20.0f * naturalLog(std::max(value, 0.000001f)) / 2.3025851f;
            // The age of the newest samples tells a silent input from a lost one.
            w_.format("%s\"%d\": { \"enabled\": \"%d\", \"value\": \"%f\", \"value_db\": \"%f\", "
                      "\"input_age_ms\": \"%lld\" }",
                      separator(), id, enabled, double(value), double(db),
                      static_cast<long long>(services_.inputAgeMs().value_or(-1)));
            return;
        }
    } else if (code == TypeButton) {
        if (auto* p = dynamic_cast<PButton*>(&param)) {
            // Naming a button presses it; an enabled press is a change like any write.
            if (p->isEnabled()) {
                p->press();
                services_.markChanged();
            }
            w_.format("%s\"%d\": { \"enabled\": \"%d\", \"text\": \"", separator(), id, param.isEnabled() ? 1 : 0);
            textTail(param);
            return;
        }
    } else if (code == TypeErrorList) {
        if (auto* p = dynamic_cast<PVelkorKoekError*>(&param)) {
            ErrorListTable& table = p->table();
            // Only a whole slot number (or -1, all) clears: "abc" is no slot 0.
            if (newValue) {
                const std::optional<int64_t> slot = wholeDecimal(newValue);
                if (slot && *slot >= -1 && *slot < ErrorListTable::kSlots) table.clear(int(*slot));
            }
            w_.format("%s\"%d\": { ", separator(), id);
            bool firstSlot = true;
            for (int i = 0; i < ErrorListTable::kSlots; ++i) {
                const ErrorListTable::Slot slot = table.slot(i);
                if (slot.count == 0) continue;
                w_.format("%s\"%d\": { \"count\": %d, \"severity\": \"%s\", \"text\": \"", firstSlot ? "" : ", ",
                          i, slot.count, severityWord(slot.severity));
                firstSlot = false;
                w_.text(std::string_view(slot.text, strnlen(slot.text, sizeof slot.text)), true);
                w_.raw("\" }");
            }
            w_.raw(" }");
            return;
        }
    } else if (code == TypeReceiver) {
        int counts[5];
        if (receiverCounts(param, counts)) {
            w_.format("%s\"%d\": { \"enabled\": \"%d\", \"total_count\": \"%d\", \"keyframes_received\": \"%d\", "
                      "\"packets_received\": \"%d\", \"packets_recovered\": \"%d\", \"played_silence\": \"%d\" }",
                      separator(), id, enabled, counts[0], counts[1], counts[2], counts[3], counts[4]);
            return;
        }
    }
    w_.format("%s\"%d\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE\"", separator(), id);
}

}  // namespace

std::size_t percentDecodeInPlace(char* text, std::size_t length) noexcept {
    std::size_t in = 0, out = 0;
    while (in < length) {
        char c = text[in];
        if (c == '+') {
            c = ' ';
            ++in;
        } else if (c == '%' && length - in >= 3) {
            c = static_cast<char>(hexValue(text[in + 1]) * 16 + hexValue(text[in + 2]));
            in += 3;
        } else if (c == '%' && length - in == 2) {
            c = static_cast<char>(hexValue(text[in + 1]) * 16);
            in = length;
        } else {
            ++in;
        }
        if (c == '\0') break;
        text[out++] = c;
    }
    text[out] = '\0';
    return out;
}

void handleJsonRequest(RouteContext& context, const char* text, int clientBase, UpdateServices& services) {
    answerJsonRequest(context.reply, context.state, text, clientBase, services);
}

void answerJsonRequest(Reply& reply, HttpRequestState& state, const char* text, int clientBase,
                       UpdateServices& services) {
    reply.out().writePosition = OutputBuffer::kTextStart;
    if (!state.frameMode) reply.write(kJsonReplyHeader);
    // HEAD: the head that GET gets, and no write is made.
    if (state.headOnly && !state.frameMode) return;

    // The request target ends at its first blank or line end; a message runs to its end.
    const char* end = text;
    if (state.frameMode) {
        end += std::strlen(text);
    } else {
        while (!endsTarget(*end)) ++end;
    }
    const char* slash = static_cast<const char*>(std::memchr(text, '/', std::size_t(end - text)));
    std::string document(slash ? slash + 1 : end, end);
    document.resize(percentDecodeInPlace(document.data(), document.size()));

    JsonTextWriter writer(appendPiece, &reply);
    const int client = std::clamp(clientBase, 0, kWebClients - 1);
    JsonRequest request(writer, state.paramTree, client, services);
    request.scan(document.data());
    writer.flush();
    flushWebSocketFrame(reply, true);
}

}  // namespace web
