// Session history: what the backfill and the live capture learn about a
// session transcript.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::history_sweep {

// The model that wrote the latest assistant turn of a host transcript (JSON
// Lines text, possibly cut mid-line): the last "model" member with a text
// value, found without parsing whole lines because a captured turn may
// start or end inside one. Placeholders the hosts write for turns no model
// produced ("<synthetic>") are skipped. Empty when none is named.
std::string _model_from_text(std::string_view text);

}  // namespace tamberlow::history_sweep
