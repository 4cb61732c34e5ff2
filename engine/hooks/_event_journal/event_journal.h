// The event ledger of a memory directory: every tool call an agent made in
// the project, captured from host transcripts into ledger.jsonl.
//
// One header per job:
//   paths.h       stored path form ("./src/a.py", "~/notes") and its way back
//   record.h      the ledger line, its file, tool-name classification
//   transcript.h  transcript lines -> ledger events
//   ingest.h      appending new events to the ledger
#pragma once

#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/transcript.h"
