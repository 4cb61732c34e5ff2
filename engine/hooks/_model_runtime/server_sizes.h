// What one model server takes, as far as this process has learnt it from
// the server itself: the largest embedding input or rerank pair it takes
// (the smaller of its physical batch and a slot's context), a slot's
// context for completions, its slots, and how many tokens it adds to each
// input beyond what its /tokenize counts. Read from its /props once, and
// from the words of a refusal for size, which name the limit: once a server
// has said its limit, every later text is cut to it, so a server refuses a
// text for size at most once while it runs.
//
// Kept per base URL for the life of the process (a server started again on
// another port is another URL), shared by every thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::model_runtime {

// What a refusal for size says. The words are the server's: "input (N
// tokens) is too large to process. increase the physical batch size
// (current batch size: B)", "... exceeds the available context size (L
// tokens) ...", or an error of type "exceed_context_size_error" (which may
// carry "n_prompt_tokens" and "n_ctx").
struct SizeRefusal {
  std::optional<long long> counted;  // the server's count of the input it refused
  std::optional<long long> limit;    // the limit it named
  bool context = false;              // that limit is a slot's context, not its batch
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
  // Tokens of one embedding input, or one rerank pair, the server takes;
  // nullopt while nothing says.
  std::optional<long long> input_limit;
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
// most every few seconds. Never throws.
ServerSizes server_sizes(const std::string& url);

// Learns from a refusal for size of an input this process counted
// `our_count` tokens (nullopt: not counted): the limit it names (the
// smaller kept), and for the kind's extra tokens the difference between
// the server's count and ours when that is more than was assumed. Returns
// the sizes as they stand after it.
ServerSizes learn_refusal(const std::string& url, InputKind kind, const SizeRefusal& refusal,
                          std::optional<long long> our_count);

// The server answered /tokenize without usable pieces (or not at all):
// cuts fall back to the server's whole counts.
void note_no_pieces(const std::string& url);

// The most tokens of text one input of `kind` (kEmbed or kRerank) may hold
// at the server: its input limit less the kind's extra tokens; nullopt
// while no limit is known.
std::optional<long long> text_budget(const ServerSizes& sizes, InputKind kind);

// Test seam: forgets everything learnt of every server.
void forget_server_sizes_for_test();

}  // namespace tamberlow::model_runtime
