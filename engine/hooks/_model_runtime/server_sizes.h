// What one model server takes, as far as it has shown it to this process:
// the largest embedding input or rerank pair it takes (the smaller of its
// physical batch and a slot's context), a slot's context for completions,
// its slots, how many tokens it adds to each input beyond what its
// /tokenize counts, and the width of its vectors. Read from its /props, and
// from its answers: what it took is a fact, the words of a refusal for size
// a claim. A limit its words name is believed while nothing it did
// contradicts it (it took a longer input, or refused a shorter one), so a
// server that says its limit refuses a text for size once; a refusal that
// names no limit, or one past belief, halves what is sent between the
// longest input taken and the shortest refused, until one is taken. No
// limit is ever below the longest input of its kind the server took, and
// a refusal of an input no longer than one it took is no refusal for
// size, unless its words name a limit: then the server is another one
// than the one that took it (started again with a smaller batch), and
// what was learnt of that one gives way to what the refusal says.
//
// Kept per base URL while the server runs: forgotten when it is seen to
// stop or load a model again (no connection, a 503 answer, to a call or
// to a health probe), when its /props names other settings or another
// model, when its vectors change width, and when a refusal in its words
// contradicts what it took. Its /props is asked again about once a minute
// while it is used, and whenever a caller checks it again
// (recheck_server_sizes): at a regular look at the server, before a text
// is cut or given up for what was learnt, and while it is said too small.
// Shared by every thread.
#pragma once

#include "engine/base/http.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::model_runtime {

// What a refusal for size says. The words are the server's: "input (N
// tokens) is too large to process. increase the physical batch size
// (current batch size: B)", "... exceeds the available context size (L
// tokens) ...", an error of type "exceed_context_size_error" (which may
// carry "n_prompt_tokens" and "n_ctx"), the older words without numbers
// ("input is too large to process. increase the physical batch size", "the
// request exceeds the available context size, try increasing the context
// size or enable context shift"), or a proxy's HTTP 413.
struct SizeRefusal {
  std::optional<long long> counted;  // the server's count of the input it refused
  std::optional<long long> limit;    // the limit it named
  bool context = false;              // that limit is a slot's context, not its batch
  // The request was refused as a whole for its size (a proxy's 413): which
  // of its inputs is too long, if any, is not said.
  bool whole_request = false;
  std::string words;                 // the server's message, for a log line
};

// The reply of HTTP status `status` read as a refusal for size; nullopt when
// it is anything else (a success, a loading server, another error).
std::optional<SizeRefusal> size_refusal(int status, std::string_view body);

// A named limit that leaves less text than this in an input is no physical
// batch or context a server of these models runs with: such words are not
// read as a size, and no text this short is refused for its size.
inline constexpr long long kMinTextTokens = 16;

// Which count a refusal or a cut is about: an embedding input, a rerank
// pair, or a completion's prompt.
enum class InputKind { kEmbed, kRerank, kChat };

// Tokens a chat template is taken to add to a completion's one message
// (its role marks, and the system text some templates put first) until a
// refusal shows more.
inline constexpr long long kChatTemplateTokens = 48;

struct ServerSizes {
  // Tokens of one embedding input, or one rerank pair, the server is
  // believed to take; nullopt while nothing says.
  std::optional<long long> input_limit;
  // Tokens of an input the server took, or said it takes while nothing it
  // did contradicts that: what it is known to take, never a guess between
  // what it took and what it refused. nullopt while nothing says.
  std::optional<long long> input_shown;
  // Tokens of a slot's context (a completion's prompt and answer share it).
  std::optional<long long> context;
  std::optional<long long> slots;
  // Tokens the server adds to an embedding input (its start and end
  // marks), and to a rerank pair, beyond the /tokenize counts of its texts.
  // Start at what such servers add and grow when a refusal shows more.
  long long embed_extra = 2;
  long long rerank_extra = 4;
  // Tokens the server's chat template adds to a completion's prompt.
  long long chat_extra = kChatTemplateTokens;
  // The server answered /tokenize with pieces: cuts are made on its tokens.
  bool tokenizes = true;
  // The most bytes of text in one embedding input or rerank pair the
  // server took.
  long long input_taken_bytes = 0;
};

// The sizes known for the server at `url`. The first call for a URL asks
// its /props (a slot's context, its slots) with a short time-out; a server
// that was loading or did not answer is asked again on a later call, at
// most every few seconds, and one that answered is asked again about once
// a minute, to see it is still the same. Never throws.
ServerSizes server_sizes(const std::string& url);
// The same as far as known now, asking the server nothing.
ServerSizes known_server_sizes(const std::string& url);

// Asks the server's /props again now, unless it was asked within the last
// `fresh_sec` seconds, to see it is still the server that showed what was
// learnt: true when it names other settings or another model, or is found
// stopped or loading, and everything learnt of the one before is
// forgotten. Never throws.
bool recheck_server_sizes(const std::string& url, double fresh_sec = 0.0);
// How recent an answer of /props a check made on the way of every call may
// take for now: a user takes longer to start a server again.
inline constexpr double kPropsFreshSec = 0.5;

// `sizes`, known of the server at `url`, or when a text of `bytes` bytes is
// about to be cut for them (more bytes than an input of `kind` may hold)
// and a check of the server (recheck_server_sizes, kPropsFreshSec) finds
// another one now, what is known of that one: it may take more.
ServerSizes sizes_to_cut_by(const std::string& url, const ServerSizes& sizes, InputKind kind, long long bytes);

// What the server at `url` has said of the model it serves, asking it
// nothing: the model file its /props names ("" while none is known), and
// the width of its vectors (vector_width; 0 while none came). Both are
// forgotten with the rest of what was learnt of it.
struct ServedModel {
  std::string model;
  std::size_t width = 0;
};
ServedModel served_model(const std::string& url);

// Tells one time of what is learnt of the server at `url` from another:
// the same number while nothing learnt of it was forgotten since.
std::uint64_t sizes_generation(const std::string& url);

// Whether a refusal's words name a limit a server of these models may run
// with (a refusal that names none, or one of a token, may not be about the
// text's size at all: such a text is sent again once as it was).
bool names_a_limit(const SizeRefusal& refusal);

// What a refusal taught.
struct Lesson {
  ServerSizes sizes;  // as they stand after it
  // False when the refusal was of an input no longer than one the server
  // took, in words that name no limit: it was about something else.
  bool about_size = true;
};

// Learns from a refusal for size of inputs of `kind`, the longest of which
// this process counted `our_count` tokens of text (nullopt: not counted;
// an upper bound is fine) and `our_bytes` bytes of text (0: not said): the
// limit it names while nothing the server did contradicts it, else that
// the longest input is over the limit; and for the kind's extra tokens the
// difference between the server's count and ours when that is more than
// was assumed (and not more than marks can be). A refusal of an input no
// longer than one the server took (by their tokens, or by their bytes at a
// server that cannot count) teaches nothing, unless its words name a
// limit: then everything learnt of the server is forgotten first (it is
// another server now) and the refusal is learnt from.
Lesson learn_refusal(const std::string& url, InputKind kind, const SizeRefusal& refusal,
                     std::optional<long long> our_count, long long our_bytes = 0);

// The server took an input of `kind` of `tokens` tokens as it counts them
// (its marks or chat template included; a lower bound is fine; 0 when not
// known), whose text was `bytes` bytes long (0: not said).
void note_taken(const std::string& url, InputKind kind, long long tokens, long long bytes = 0);

// The server answered /tokenize without usable pieces (or not at all):
// cuts fall back to the server's whole counts.
void note_no_pieces(const std::string& url);

// A call or a health probe to the server at `url` got `r`: an answer of
// 503 (a model being loaded) or no connection at all means the server
// stopped or starts again, and everything learnt of it is forgotten.
// Anything else (a slow answer, a refusal) changes nothing here.
void note_reply(const std::string& url, const base::HttpResponse& r);

// The width of the vectors the server at `url` gives, told by the widths
// of the usable vectors of one of its replies (in reply order): the width
// it has given so far, or at first the most common one. A reply in which
// no vector has that width changes it only once two vectors of one new
// width came in a row (one reply or more): the server then serves another
// model, and everything learnt of it is forgotten. 0 for no widths.
std::size_t vector_width(const std::string& url, const std::vector<std::size_t>& widths);

// The most tokens of text one input of `kind` (kEmbed or kRerank) may hold
// at the server: its input limit less the kind's extra tokens; nullopt
// while no limit is known.
std::optional<long long> text_budget(const ServerSizes& sizes, InputKind kind);

// The same for what the server is known to take (input_shown): a text cut
// shorter than this is worth sending again.
std::optional<long long> shown_text_budget(const ServerSizes& sizes, InputKind kind);

// Test seam: forgets everything learnt of every server.
void forget_server_sizes_for_test();
// Test seam: how often a server that answered /props is asked again
// (nullopt restores a minute).
void set_props_recheck_for_test(std::optional<double> seconds);

}  // namespace tamberlow::model_runtime
