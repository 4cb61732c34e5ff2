// The event ledger of a memory directory: every tool call an agent made in
// the project, captured from host transcripts into ledger.jsonl.
//
// One header per job:
//   paths.h       stored path form ("./src/a.py", "~/notes") and its way back
//   record.h      the ledger line, its file, tool-name classification
//   transcript.h  transcript lines -> ledger events
//   ingest.h      appending new events to the ledger
//   line_pieces.h  a transcript's whole lines, a piece at a time, each bounded
//   transcript_follow.h  a live transcript's every call into the ledger
//   parsed_ledger.h  the ledger read back: steps, durable events, coverage
//   query.h       filtered reads of a ledger
//   compaction.h  one line per tool call
//   run_signature.h  one signature per rerun of a command or test
//   path_migration.h  old memory directories into the stored path form
//   ledger_views.h  read-only text views of the ledger for agents
#pragma once

#include "engine/hooks/_event_journal/compaction.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/path_migration.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/query.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/run_signature.h"
#include "engine/hooks/_event_journal/transcript.h"
#include "engine/hooks/_event_journal/transcript_follow.h"
