// The daemon's hold on live transcripts: every tool call of a transcript
// captured live reaches the event ledger, whatever part of each turn the
// capture hook sent.
//
// The hook sends a turn's last bytes for extraction, and skips turns that
// come soon after the last one it sent; the ledger must not depend on that.
// So a capture request that names its transcript file (a host transcript,
// see host_transcript) has the daemon read that file itself, from where the
// ledger's coverage of it ends to its last complete line
// (event_journal::TranscriptFollow), and with it the transcripts of the
// session's sub-agents (subagent_files.h), into the same ledger. A background pass does the same every
// LEDGER_FOLLOW_SEC for the transcripts captured live in the last
// kLiveGapSec, so the last calls of a session are in the ledger soon
// after its last turn, with no further hook run. Both read only new bytes
// and extract nothing; they append under the ledger's own lock, as every
// append does, and take no lock a retrieval waits for. A call that both a
// session's transcript (in a sub-agent's progress record) and the
// sub-agent's own transcript hold is one call: the ledger knows its id.
//
// How far each transcript was read is kept in LEDGER_FOLLOW_FILE
// (follow_file.h), written once at the end of each pass and of each capture
// request's catch-up when something changed, and within a catch-up of a
// session's own transcript after each full piece read (FOLLOW_PIECE_BYTES),
// so a session of a thousand sub-agents costs one write, and a daemon restarted,
// even one killed halfway through a catch-up, goes on about where the last
// one stopped: the calls of pieces appended but not yet recorded there are
// read again and found in the ledger.
//
// A turn whose request the daemon never served (it stopped or died with the
// request in the socket's queue, or read and not handled) is not lost
// either: the hook's record of its hand-overs (handed_over.h) names the
// transcript and its project, and each pass, the first at the daemon's
// start, follows every transcript handed over since the daemon last did.
// A hand-over into a project root that is refused (a link where its memory
// folder should be) stays on offer, and the first pass after the refusal
// ends follows it.
//
// A named transcript that is not followed is said once in the log, with
// the reason.
#pragma once

#include "engine/hooks/recall_daemon/daemon/follow_file.h"

#include <string>

namespace tamberlow::recall_daemon {

// A capture request for memory directory `dir` named the transcript at
// `path`, which the client found in the host transcript folder `folder`
// ("" when it named none): marks it live now and brings the directory's
// ledger level with it and its sub-agents' transcripts. True when the
// ledger then holds the tool calls of all the session transcript's complete
// lines; false when the path names no host transcript the daemon may read,
// or the reading or an append failed (the caller then records the turn's
// own text, as without a path).
bool follow_captured(const std::string& dir, const std::string& path, const std::string& folder = "");

// Brings the ledger level with every transcript the hook handed over since
// the daemon last took its hand-overs up (at the daemon's start: every one
// the hook's record names), and with every transcript captured live in the
// last kLiveGapSec whose file grew, with their sub-agents' transcripts;
// one that a capture request is catching up at this moment is left to it.
// Nothing while live capture is switched off (_live_capture_on). Returns
// the ledger lines appended.
int ledger_follow_pass();

// Forgets every followed transcript, in memory only; the next use reads the
// file again. For tests that restart the daemon's state in one process.
void _forget_followed_transcripts();

}  // namespace tamberlow::recall_daemon
