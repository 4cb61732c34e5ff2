// The stand-in's tokenizer. Deterministic and lossless: the pieces of a
// text concatenate back to it byte for byte, and no piece ends inside a
// UTF-8 character. Like a real subword tokenizer it gives more tokens to
// the same number of bytes of a log or of code than of English prose
// (about 4-5 bytes a token for prose, 2-3 for logs, code, paths, ids and
// numbers), so that what fits a model server's limits in the tests is what
// fits them in use. The rules, in order at each position:
//   - a newline is a token;
//   - a run of spaces and tabs is a token, except that a space right before
//     an ASCII letter goes with the letters;
//   - a run of ASCII letters (with that one leading space) is a token when
//     it holds at most 6 letters; a longer run is cut every 4 letters (the
//     space stays with the first piece);
//   - a run of digits is cut every 3 digits from its start;
//   - a run of one punctuation or symbol character is cut every 4 (a
//     rule of "====" or "...." is a few tokens, as in a real vocabulary;
//     "();" is three);
//   - any other ASCII byte (a control character) is a token;
//   - any other code point is a token; a byte that starts no valid UTF-8
//     sequence is a token of its own.
// A piece's id is a stable hash of its bytes, in [kFirstPieceId, kVocabSize):
// ids 1 and 2 are the BOS and EOS marks and no piece takes them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tamberlow::standin {

inline constexpr int kBosId = 1;
inline constexpr int kEosId = 2;
inline constexpr int kFirstPieceId = 3;
inline constexpr int kVocabSize = 32000;

// The pieces of `text`, in order; views into `text`.
std::vector<std::string_view> token_pieces(std::string_view text);

// The number of pieces of `text`.
std::size_t count_tokens(std::string_view text);

// The id of a piece: FNV-1a of its bytes, folded into [kFirstPieceId, kVocabSize).
int token_id(std::string_view piece);

}  // namespace tamberlow::standin
