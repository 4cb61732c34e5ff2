// The daemon's hold on live transcripts: every tool call of a transcript
// captured live reaches the event ledger, whatever part of each turn the
// capture hook sent.
//
// The hook sends a turn's last bytes for extraction, and skips turns that
// come soon after the last one it sent; the ledger must not depend on that.
// So a capture request that names its transcript file (one below a host's
// transcript folder, see host_transcript_path) has the daemon read that file
// itself, from where the ledger's coverage of it ends to its last complete
// line (event_journal::TranscriptFollow). A background pass does the same
// every LEDGER_FOLLOW_SEC for the transcripts captured live in the last
// _LIVE_GAP_SEC, so the last calls of a session are in the ledger soon
// after its last turn, with no further hook run. Both read only new bytes
// and extract nothing; they append under the ledger's own lock, as every
// append does, and take no lock a retrieval waits for.
//
// How far each transcript was read is kept in LEDGER_FOLLOW_FILE in the data
// root (rewritten whole after each piece appended), so a daemon restarted,
// even one killed halfway through a catch-up, goes on where the last one
// stopped: the calls of a piece appended but not yet recorded there are read
// again and found in the ledger.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

inline constexpr std::string_view LEDGER_FOLLOW_FILE = "ledger-follow.json";
// Transcripts the file remembers; those captured longest ago are dropped.
inline constexpr std::size_t LEDGER_FOLLOW_LIMIT = 256;

// A capture request for memory directory `dir` named the transcript at
// `path`: marks it live now and brings the directory's ledger level with it.
// True when the ledger then holds the tool calls of all its complete lines;
// false when the path names no host transcript the daemon may read, or the
// reading or an append failed (the caller then records the turn's own
// text, as without a path).
bool follow_captured(const std::string& dir, const std::string& path);

// Brings the ledger level with every transcript captured live in the last
// _LIVE_GAP_SEC whose file grew; one that a capture request is catching up
// at this moment is left to it. Nothing while live capture is switched off
// (_live_capture_on). Returns the ledger lines appended.
int ledger_follow_pass();

// Forgets every followed transcript, in memory only; the next use reads the
// file again. For tests that restart the daemon's state in one process.
void _forget_followed_transcripts();

}  // namespace tamberlow::recall_daemon
