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
// limit is ever below the longest input of its kind the server took.
//
// Kept per base URL while the server runs: forgotten when it is seen to
// stop or load a model again (no connection, a 503 answer, to a call or
// to a health probe), when its /props (asked again now and then) names other settings
// or another model, and when its vectors change width. Shared by every
// thread.
#pragma once

#include "engine/base/http.h"

#include <cstddef>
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
};

// The sizes known for the server at `url`. The first call for a URL asks
// its /props (a slot's context, its slots) with a short time-out; a server
// that was loading or did not answer is asked again on a later call, at
// most every few seconds, and one that answered is asked again about once
// a minute, to see it is still the same. Never throws.
ServerSizes server_sizes(const std::string& url);
// The same as far as known now, asking the server nothing.
ServerSizes known_server_sizes(const std::string& url);

// Learns from a refusal for size of inputs of `kind`, the longest of which
// this process counted `our_count` tokens of text (nullopt: not counted;
// an upper bound is fine): the limit it names while nothing the server did
// contradicts it, else that the longest input is over the limit; and for
// the kind's extra tokens the difference between the server's count and
// ours when that is more than was assumed (and not more than marks can
// be). A refusal that contradicts what the server took, or that says no
// size at all, teaches nothing. Returns the sizes as they stand after it.
ServerSizes learn_refusal(const std::string& url, InputKind kind, const SizeRefusal& refusal,
                          std::optional<long long> our_count);

// The server took an input of `kind` of `tokens` tokens as it counts them
// (its marks or chat template included; a lower bound is fine).
void note_taken(const std::string& url, InputKind kind, long long tokens);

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
