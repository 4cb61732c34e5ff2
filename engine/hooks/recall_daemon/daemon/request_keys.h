// Reading the keys of a decoded request, for the op handlers.
//
// A request is whatever a client sent: any key may be missing, null, or of
// another kind than the op expects. Each reader here says what it makes of
// each case; an op picks the reader whose answer its reply promises, and
// two ops that read a key differently use different readers rather than
// one reader with a switch. A reader that refuses a value throws
// std::invalid_argument with a message naming the key, which the
// connection answers as {"error": <message>}.
//
// The readers never insert into the request and may be called on a value
// that is not an object (every key then reads as absent).
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/curation/curation.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

using base::Json;

// A text key: "" when absent or null; any other value that is not text
// fails the request.
std::string text_key(const Json& req, std::string_view key);

// A text key that may be left out: null when absent or null, else
// text_key's answer (any value that is not text fails the request).
Json text_or_null(const Json& req, std::string_view key);

// A key's value as sent (null, false, 0 and "" included); `dflt` only when
// the key is absent.
Json key_or(const Json& req, std::string_view key, const Json& dflt = nullptr);

// A key's value when given (present and truthy), else null: for readers
// that test given-ness themselves.
Json given_or_null(const Json& req, std::string_view key);

// A key read as text the way ids and paths are taken: "" when absent or
// not given, a text as it is, anything else in its printed form.
std::string loose_text(const Json& req, std::string_view key);

// A count key ("budget", "limit", "days", ...) as a whole number, `dflt`
// when the key is absent: a number keeps its whole part (toward zero), true
// and false are 1 and 0, a text must spell a decimal whole number (sign and
// white space around it allowed); anything else, an explicit null included,
// fails the request. A whole number past the 64-bit range saturates.
long long request_whole(const Json& req, std::string_view key, long long dflt);

// A yes-or-no key ("pinned", "value", "force", the switches of "events"):
// `dflt` when absent or null, else base::to_flag of the value (true, false,
// 1, 0, "true", "false"). Anything else fails the request naming the key:
// read by its truth, "no", "false" or "0" would be yes.
bool flag_key(const Json& req, std::string_view key, bool dflt);
// The same where leaving the key out means something of its own (the
// listing filter "ok" of "events"): nullopt when absent or null.
std::optional<bool> optional_flag(const Json& req, std::string_view key);

// A key whose value is one of a listed few (a memory's "type", "scope" and
// "polarity", an event's "kind"): nullopt when absent, null or "", else the
// value trimmed and lower-cased when that is one of `allowed`. Anything else
// fails the request naming the key, the value and the allowed ones: stored,
// it would be counted as a type of its own; as a filter, it would match
// nothing and read as "none found".
std::optional<std::string> choice_key(const Json& req, std::string_view key, std::span<const std::string_view> allowed);
// choice_key as a value to hand on: null when not given.
Json choice_or_null(const Json& req, std::string_view key, std::span<const std::string_view> allowed);
// The same for a value that is not under a key of a map (an item of a
// list of kinds), named `name` in the refusal.
std::optional<std::string> choice_value(const Json& v, std::string_view name,
                                        std::span<const std::string_view> allowed);

// The forms a time key may take.
enum class TimeForms {
  kTime,        // a point in time
  kTimeOrSpan,  // or a span back from now: "7d", "48h", "2w"
};
// Checks a time key ("since", "at") before it is used: absent, null or ""
// is not given; any other value must be a text that reads as ISO-8601 (a
// date, alone or with a time and a zone: "2025-06-01",
// "2025-06-01T10:00:00Z") naming a day on the calendar and a time of day
// that exists (no month 13, no 30 February, no hour 24), or, for
// kTimeOrSpan, a count of days, hours or weeks (blanks and capitals
// allowed). Anything else fails the request naming the key and the value:
// compared as text, it would answer as if nothing had happened.
void check_time_key(const Json& req, std::string_view key, TimeForms forms);

// The workspace ("ws"), read three ways. They differ only on a "ws" that is
// null or not text, and each op keeps the way its clients have seen:
//
// As sent: the value itself, "" when absent; null, numbers and lists pass.
// The router reads it once for every op (OpRequest::ws); the listing, search
// and rating ops hand it to the engine so.
const Json& ws_as_sent(const Json& req);
// As text: text_key of "ws" ("" when absent or null; any other value that is
// not text fails the request). The ops that name a memory directory by it.
std::string ws_text(const Json& req);
// As text, keeping null: "" when absent, null when null, else ws_text. The
// retrieval and read-tool ops; it goes into the injected-memory ring as it
// is, and a null names no channel.
Json ws_keep_null(const Json& req);

// A fact of a "remember" request: the request itself, or one item of its
// "facts" list (the batch).
enum class FactFrom { kRequest, kBatchItem };

// The salience a remembered fact is stored with: FACT_SALIENCE when `v` is
// not given, else `v` read as a real number (true is 1, a text must spell a
// decimal number) clamped to [FACT_SALIENCE_MIN, FACT_SALIENCE_MAX].
// nullopt when it cannot be read, which includes every non-finite value: a
// "nan" must not become the highest importance.
std::optional<double> fact_salience(const Json* v);

// The scope a request or fact names (choice_key of "scope" among
// entry_vault::SCOPES): `dflt` when not given.
std::string fact_scope(const Json& obj, std::string_view dflt);

// The fact `obj` states, its scope `dflt_scope` unless it names its own.
// Both forms check every key alike, so a batch refuses what a single fact
// is refused for: "type" (ENTRY_TYPES, "semantic" when not given), "scope"
// (fact_scope), "polarity" (POLARITIES, null when not given) with
// choice_key, "pinned" with flag_key (false), and "tags" (fact_tags).
// They differ only where a client's single fact and a batch always have:
// - "salience" (fact_salience): kRequest fails on one that cannot be read;
//   a batch item gets FACT_SALIENCE, so that one fact's "high" does not
//   cost the whole batch (the batch's reply names such facts).
// - "text": kRequest reads it with text_key; kBatchItem takes it as it is
//   when it is text or not given (the batch skips items without a text),
//   and fails on any other value.
// - "source": kRequest reads it (AGENT_TOOL_SOURCE when absent); a batch
//   item's is ignored.
// - "why", the reason folded into the stored text: text_or_null in both.
// - the other optional fields ("detail", "subject", "command",
//   "relations", "model"): kRequest keeps them as sent, a batch item only
//   when given (else null).
// Keys are read in the order text, type, scope, pinned, source, salience,
// polarity, tags, the other optional fields; the first refusal fails the
// request.
RememberFact parse_fact(const Json& obj, std::string_view dflt_scope, FactFrom from);

// A fact's "tags": null when not given, else a list of texts as it is, one
// text as a list of it; anything else (a number, a map, a list holding
// something that is no text) fails the request: stored, it would be
// dropped without a word.
Json fact_tags(const Json& obj);

}  // namespace tamberlow::recall_daemon
