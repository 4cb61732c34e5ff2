// How an answer leaves the stand-in when a test asks for one that is slow
// or oversized, as a real server's can be: sent a byte at a time at a set
// pace (a loaded machine, a proxy, a network share), or padded with white
// space after its JSON to a set size (a server that says far more than it
// was asked). Each applies to the paths its switch names (switches.h); by
// default /props and the model endpoints.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "engine/standins/model_server/switches.h"

namespace tamberlow::standin {

// The paths a trickle or a padding applies to when its switch names none.
inline constexpr std::string_view kShapedPaths = "/props,/v1/embeddings,/v1/rerank,/rerank,/v1/chat/completions";

// Whether `path` is one of the comma-separated `paths` (kShapedPaths when
// empty).
bool names_path(std::string_view paths, std::string_view path);

// Makes `res`, an answer to `path` already made, go out as the switches
// say: its body and padding are then sent from a content provider, which
// never holds the padding whole and stops once the client has gone. An
// answer no switch touches is left as it is.
void shape_answer(const Switches& s, const std::string& path, httplib::Response& res);

}  // namespace tamberlow::standin
