// The exact event-ledger prefixes of a retrieval: a causal or first-evidence
// digest, else a state digest, and the recorded-activity block when event
// recall is switched on. They are side passes: any failure leaves the block
// without them.
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/patterns.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"
#include "engine/hooks/recall_daemon/switches.h"

#include <exception>

namespace tamberlow::recall_daemon {

namespace {

// Questions about when something was first understood or seen.
const base::Regex& first_evidence_re() {
  static const base::Regex re("\\b(understand|discover|realiz|recogniz|learn|identif|first)\\w*", base::kIgnoreCase);
  return re;
}

// Questions naming a step by number (matched on the lower-cased query).
const base::Regex& step_q_re() {
  static const base::Regex re("\\bsteps?\\s+\\d+");
  return re;
}

}  // namespace

Retrieval::Prefixes Retrieval::exact_prefixes(const Json& ws, const std::string& root, const std::string& query,
                                              bool state_q) {
  Prefixes out;
  try {
    const std::string mem_dir = entry_vault::scope_dir(root, ws.is_string() ? ws.get<std::string>() : "", "channel");
    std::string digest;
    if (_CAUSAL_Q_RE().contains(query)) digest = _ledger_causal_digest(mem_dir, query);
    if (first_evidence_re().contains(query)) {
      std::string first = _first_evidence_block(mem_dir, query);
      if (!first.empty()) digest = digest.empty() ? first : digest + "\n\n" + first;
    }
    const bool step_q = step_q_re().contains(base::lower(query));
    if (digest.empty() && (step_q || state_q || _QUERY_FILE_RE().contains(query))) {
      digest = _ledger_state_digest(mem_dir, query, state_q || step_q);
    }
    std::string ev_block;
    if (env_or_empty("TAMBERLOW_EVENT_RECALL") == "1") ev_block = _event_evidence_block(mem_dir, query);
    out.digest = std::move(digest);
    out.ev_block = std::move(ev_block);
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// The ledger's analysis views are not built yet: no question finds exact
// evidence, so every digest is empty and the memory block stands alone.
std::string Retrieval::_ledger_causal_digest(const std::string&, const std::string&) { return ""; }
std::string Retrieval::_ledger_state_digest(const std::string&, const std::string&, bool) { return ""; }
std::string Retrieval::_first_evidence_block(const std::string&, const std::string&) { return ""; }
std::string Retrieval::_event_evidence_block(const std::string&, const std::string&) { return ""; }

}  // namespace tamberlow::recall_daemon
