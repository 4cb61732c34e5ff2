// The last line of a read tool's text: how many results the reply held,
// roughly how many tokens the text cost, how long the daemon took and, for a
// multi-hop reply, how many hops were searched.
#pragma once

#include "engine/base/value.h"

#include <string>
#include <string_view>

namespace tamberlow::tool_server {

using base::Json;

// "\n— " then the parts joined by " · ": "N result(s)" when the reply has a
// count, "~T tok" (a quarter of the body's code points, at least 1), "Mms",
// and "H hops" when the reply carries follow-up queries. `ms` is the daemon
// round trip in whole milliseconds.
std::string _cost_footer(const Json& resp, std::string_view body, long long ms);

}  // namespace tamberlow::tool_server
